import Foundation
import Photos
import UniformTypeIdentifiers

/// Adds every image in Documents/inbox to Photos and removes it from the inbox once Photos
/// holds it. Permission is asked once, for adding only; a file Photos refuses stays in the
/// inbox and is tried again on the next pass.
@MainActor
final class InboxImporter: ObservableObject {
    @Published private(set) var status = "Waiting for images…"
    @Published private(set) var imported = 0

    private var timer: Timer?
    private var importing = false

    static var inbox: URL {
        FileManager.default.urls(for: .documentDirectory, in: .userDomainMask)[0]
            .appendingPathComponent("inbox", isDirectory: true)
    }

    func start() {
        importNow()
        timer?.invalidate()
        timer = Timer.scheduledTimer(withTimeInterval: 3, repeats: true) { [weak self] _ in
            Task { @MainActor in self?.importNow() }
        }
    }

    func stop() {
        timer?.invalidate()
        timer = nil
    }

    func importNow() {
        guard !importing else { return }
        importing = true
        Task {
            defer { importing = false }
            await importPending()
        }
    }

    private func importPending() async {
        try? FileManager.default.createDirectory(at: Self.inbox, withIntermediateDirectories: true)
        let access = await PHPhotoLibrary.requestAuthorization(for: .addOnly)
        guard access == .authorized || access == .limited else {
            status = "Allow adding to Photos in Settings › Tavro Importer."
            return
        }
        let files = pendingImages()
        guard !files.isEmpty else {
            status = imported == 0 ? "Waiting for images…" : "Inbox empty."
            return
        }
        var failed = 0
        for file in files {
            do {
                try await PHPhotoLibrary.shared().performChanges {
                    _ = PHAssetChangeRequest.creationRequestForAssetFromImage(atFileURL: file)
                }
                try? FileManager.default.removeItem(at: file)
                imported += 1
            } catch {
                failed += 1
            }
        }
        status = failed == 0 ? "Added \(files.count) to Photos." : "\(failed) image(s) could not be added; will retry."
    }

    /// The images in the inbox, oldest name first, so carousels keep their order.
    private func pendingImages() -> [URL] {
        let entries = (try? FileManager.default.contentsOfDirectory(
            at: Self.inbox, includingPropertiesForKeys: [.contentTypeKey],
            options: [.skipsHiddenFiles])) ?? []
        return entries
            .filter { url in
                let type = try? url.resourceValues(forKeys: [.contentTypeKey]).contentType
                return type?.conforms(to: .image) ?? false
            }
            .sorted { $0.lastPathComponent < $1.lastPathComponent }
    }
}
