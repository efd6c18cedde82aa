import SwiftUI

/// Tavro Importer: moves the images that Tavro Control's poster drops into Documents/inbox
/// (through the app's file sharing) into the photo library, each time the app comes to the
/// front and every few seconds while it stays there.
@main
struct TavroImporterApp: App {
    @StateObject private var importer = InboxImporter()
    @Environment(\.scenePhase) private var scenePhase

    var body: some Scene {
        WindowGroup {
            ContentView(importer: importer)
        }
        .onChange(of: scenePhase) { phase in
            if phase == .active {
                importer.start()
            } else {
                importer.stop()
            }
        }
    }
}
