import SwiftUI

struct ContentView: View {
    @ObservedObject var importer: InboxImporter

    var body: some View {
        VStack(spacing: 16) {
            Image(systemName: "photo.on.rectangle.angled")
                .font(.system(size: 56))
                .foregroundStyle(.tint)
            Text("Tavro Importer")
                .font(.title2.bold())
            Text(importer.status)
                .multilineTextAlignment(.center)
                .foregroundStyle(.secondary)
            Text("\(importer.imported) added this session")
                .font(.footnote)
                .foregroundStyle(.secondary)
            Button("Import now") { importer.importNow() }
                .buttonStyle(.borderedProminent)
        }
        .padding(32)
    }
}
