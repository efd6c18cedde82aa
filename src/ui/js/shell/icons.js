// Path data of the 24×24 stroke icons used by the shell (see icon() in dom.js).

export const ICONS = {
  dashboard: ["M4 4h7v7H4z", "M13 4h7v4h-7z", "M13 10h7v10h-7z", "M4 13h7v7H4z"],
  logs: ["M4 5h16v14H4z", "M8 10l2 2-2 2", "M13 14h3"],
  setup: ["M10 6h10", "M10 12h10", "M10 18h10", "M4 6l1.5 1.5L8 5", "M4 12l1.5 1.5L8 11", "M4 18l1.5 1.5L8 17"],
  signing: ["M12 3l7 3v5c0 5-3.5 8.5-7 10-3.5-1.5-7-5-7-10V6z", "M9 12l2 2 4-4"],
  ads: ["M4 5h16v14H4z", "M4 16l5-5 4 4 3-3 4 4", "M15 9h.01"],
  codes: ["M5 9h14", "M5 15h14", "M10 4L8 20", "M16 4l-2 16"],
  behaviour: ["M4 7h10", "M18 7h2", "M16 5v4", "M4 17h4", "M12 17h8", "M10 15v4"],
  references: ["M8 8h12v12H8z", "M4 16V4h12", "M8 17l4-4 3 3 2-2 3 3"],
  poster: ["M21 3L10 14", "M21 3l-7 18-4-7-7-4z"],
  flows: ["M4 5h5v5H4z", "M15 14h5v5h-5z", "M9 7.5h3a3 3 0 0 1 3 3V14"],
  proxies: [
    "M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18z",
    "M3 12h18",
    "M12 3c3.5 3.5 3.5 14.5 0 18",
    "M12 3c-3.5 3.5-3.5 14.5 0 18",
  ],
  update: ["M12 4v11", "M7 10l5 5 5-5", "M5 20h14"],
  settings: [
    "M12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6z",
    "M12 2.5v3",
    "M12 18.5v3",
    "M2.5 12h3",
    "M18.5 12h3",
    "M5.3 5.3l2.1 2.1",
    "M16.6 16.6l2.1 2.1",
    "M5.3 18.7l2.1-2.1",
    "M16.6 7.4l2.1-2.1",
  ],
};
