// Not part of this build yet; shows the shared "not available" panel.
export { mount, unmount } from "./unavailable.js";
