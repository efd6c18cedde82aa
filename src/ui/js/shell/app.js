// The shell: sidebar navigation, the current view, the start-up facts, the
// sidebar's status strip, the page's one status poll and its one listener
// for the program's events.
//
// The address's hash carries the tavro-serve token, so the current view is
// kept out of it: it lives in sessionStorage (so a reload returns to it) and
// in the data-view attribute of the app element.
//
// How a view lives — one idiom for every view. A view is a module in
// views/<view>/ with its stylesheet beside it, registered once, in GROUPS
// below (the shell links the stylesheet). It exports:
//   stylesheet         the address of its stylesheet
//   mount(body, ctx)   draws the view into `body`; ctx is { view, navigate,
//                      reloadBootstrap }. Shared data (the status, the
//                      start-up facts) is subscribed to here.
//   leave()            optional: may the user go elsewhere now? Returns true
//                      or false, or a Promise of one (e.g. after asking about
//                      unsaved changes). False or a rejected promise keeps
//                      the user on the view, the sidebar unchanged.
//   hasUnsavedWork()   optional: true while leaving would lose what the user
//                      typed; closing or reloading the page then asks first.
//   dispose()          optional: called once the leave is allowed; stops the
//                      view's timers and subscriptions and disposes its
//                      components. Answers arriving afterwards must touch
//                      nothing (shared/kit.js `leavable` gives views drawn by
//                      one function all of this).
// A view builds its panels as components (the contract is at the top of
// shared/kit.js) and feeds them from its own subscriptions.

import { backendLine } from "../shared/backend-words.js";
import { call } from "./bridge.js";
import { h, icon, status, Tone } from "../shared/dom.js";
import { ICONS } from "./icons.js";
import { sessionGet, sessionSet } from "./session.js";
import { checkForUpdate, getBootstrap, onBootstrap, onUpdateCheck, setBootstrap } from "./state.js";
import { latestStatus, onStatus, startStatus, stopStatus } from "./status.js";
import { startEvents, stopEvents } from "./events.js";
import { recordAdRuns } from "./runs.js";
import { showNoticesInBrowser } from "./notices.js";
import { statusStrip } from "./strip.js";
import { RunName, RunTitle } from "../shared/vocabulary.js";

import * as dashboard from "../views/dashboard/dashboard.js";
import * as logs from "../views/logs/logs.js";
import * as setup from "../views/setup/setup.js";
import * as signing from "../views/signing/signing.js";
import * as ads from "../views/ads/ads.js";
import * as codes from "../views/codes/codes.js";
import * as behaviour from "../views/behaviour/behaviour.js";
import * as references from "../views/references/references.js";
import * as poster from "../views/poster/poster.js";
import * as flows from "../views/flows/flows.js";
import * as proxies from "../views/proxies/proxies.js";
import * as update from "../views/update/update.js";
import * as settings from "../views/settings/settings.js";

const VIEW_KEY = "tavro.view";

const GROUPS = [
  {
    title: "Overview",
    views: [
      { id: "dashboard", title: "Dashboard", module: dashboard, sub: "Phone link, tool runs and today's numbers at a glance." },
      { id: "logs", title: "Logs", module: logs, sub: "The live log of every tool, setup step and WebDriverAgent launch." },
    ],
  },
  {
    title: "Rig",
    views: [
      { id: "setup", title: "Setup", module: setup, sub: "Environment checks with one-click fixes." },
      { id: "signing", title: "Signing", module: signing, sub: "WebDriverAgent's signing and the photo importer." },
    ],
  },
  {
    title: "Backend",
    views: [
      { id: "ads", title: "Ads", module: ads, sub: "Captured ads with their screenshots." },
      { id: "codes", title: "Codes & posts", module: codes, sub: "Ad authorization codes and the poster's results." },
      { id: "behaviour", title: "Behaviour", module: behaviour, sub: "The behaviour config that the tools follow." },
      { id: "references", title: "References", module: references, sub: "The two sets of reference images." },
    ],
  },
  {
    title: "Tools",
    views: [
      { id: "poster", title: RunTitle[RunName.poster], module: poster, sub: "The photo poster's queue and options." },
      { id: "flows", title: "Flows", module: flows, sub: "What each tool did last, in one place." },
    ],
  },
  {
    title: "Network",
    views: [{ id: "proxies", title: "Proxies", module: proxies, sub: "Outbound proxies, the Clash/Stash config and its subscription URL." }],
  },
  {
    title: "App",
    views: [
      { id: "update", title: "Update", module: update, sub: "Newer builds of Tavro Control." },
      { id: "settings", title: "Settings", module: settings, sub: "Folders, the phone, and the backend keys." },
    ],
  },
];

const VIEWS = new Map(GROUPS.flatMap((group) => group.views).map((view) => [view.id, view]));

const root = document.querySelector(".app");
const nav = document.getElementById("nav");
const title = document.getElementById("view-title");
const subtitle = document.getElementById("view-sub");
const body = document.getElementById("view-body");
const version = document.getElementById("app-version");
const foot = document.getElementById("sidebar-foot");
const strip = document.getElementById("sidebar-strip");

let active = null;
// The sidebar's button of each view, and the dot on Update.
const navItems = new Map();
let updateDot = null;

function renderNav() {
  updateDot = h("span.nav-dot", { hidden: true, title: "A newer release is available" });
  nav.replaceChildren(
    ...GROUPS.map((group) =>
      h(
        "div.nav-group",
        {},
        h("div.nav-group-title", {}, group.title),
        group.views.map((view) => {
          const item = h(
            "button.nav-item",
            { type: "button", dataset: { view: view.id }, onclick: () => navigate(view.id) },
            icon(ICONS[view.id]),
            h("span", {}, view.title),
            view.id === "update" && updateDot,
          );
          navItems.set(view.id, item);
          return item;
        }),
      ),
    ),
  );
}

let switching = false;

// Asks the active view whether it may be left; a throwing or rejecting
// leave() keeps the user where they are.
async function mayLeave(view) {
  try {
    return (await (view.module.leave?.() ?? true)) !== false;
  } catch (err) {
    console.warn(`leaving ${view.id}:`, err);
    return false;
  }
}

/** Shows view `id`; resolves to whether it is now the current view. */
export async function navigate(id) {
  const view = VIEWS.get(id);
  if (!view) return false;
  if (view === active) return true;
  // A second click while the first is still asking waits its turn by being ignored.
  if (switching) return false;
  switching = true;
  try {
    if (active && !(await mayLeave(active))) return false;
    if (active) {
      try {
        active.module.dispose?.();
      } catch (err) {
        console.warn(`disposing ${active.id}:`, err);
      }
    }
    show(view);
    return true;
  } finally {
    switching = false;
  }
}

function show(view) {
  active = view;
  sessionSet(VIEW_KEY, view.id);
  root.dataset.view = view.id;
  for (const [id, item] of navItems) {
    if (id === view.id) item.setAttribute("aria-current", "page");
    else item.removeAttribute("aria-current");
  }
  title.textContent = view.title;
  subtitle.textContent = view.sub;
  document.title = `${view.title} — Tavro Control`;
  body.replaceChildren();
  body.scrollTop = 0;
  view.module.mount(body, { view, navigate, reloadBootstrap });
}

function renderFacts(bootstrap) {
  version.textContent = bootstrap ? `v${bootstrap.version}` : "";
  if (!bootstrap) {
    foot.replaceChildren(status(Tone.bad, "Not connected to the program"));
    return;
  }
  const line = backendLine(bootstrap.env_missing ?? [], latestStatus());
  foot.replaceChildren(
    h(
      "button.link-button",
      { type: "button", id: "backend-line", title: "Open Settings", dataset: { tone: line.tone }, onclick: () => navigate("settings") },
      status(line.tone, line.label),
    ),
  );
}

// Links every view's stylesheet; resolves once each has loaded (or failed
// to), so that no view is drawn before its rules apply.
function linkStylesheets() {
  return Promise.all(
    [...VIEWS.values()].map(
      ({ module }) =>
        new Promise((resolve) => {
          document.head.append(h("link", { rel: "stylesheet", href: module.stylesheet, onload: resolve, onerror: resolve }));
        }),
    ),
  );
}

/** Loads the start-up facts again; resolves to the bootstrap result or null. */
export async function reloadBootstrap() {
  const result = await call("get_bootstrap");
  if (result.ok) setBootstrap(result);
  else if (!getBootstrap()) renderFacts(null);
  return result.ok ? result : null;
}

// First view: the one this tab was on, else Settings while the backend keys
// are incomplete (nothing else can work yet), else the dashboard.
function firstView(bootstrap) {
  const saved = sessionGet(VIEW_KEY);
  if (saved && VIEWS.has(saved)) return saved;
  return bootstrap?.env_ok ? "dashboard" : "settings";
}

// The dot on Update: the last check found a newer release this Mac can run.
function renderUpdateDot(result) {
  updateDot.hidden = !(result?.ok && result.available && result.runnable !== false);
}

// Closing or reloading the page with unsaved work in the view asks first.
window.addEventListener("beforeunload", (event) => {
  if (!active?.module.hasUnsavedWork?.()) return;
  event.preventDefault();
  event.returnValue = "";
});
window.addEventListener("pagehide", () => {
  stopStatus();
  stopEvents();
});
// A page brought back from the browser's cache polls and listens again.
window.addEventListener("pageshow", (event) => {
  if (!event.persisted) return;
  startStatus();
  startEvents();
});

async function start() {
  renderNav();
  onBootstrap(renderFacts);
  // The backend's last answer changes the line under the views; the keys come with the bootstrap.
  onStatus(() => getBootstrap() && renderFacts(getBootstrap()));
  onUpdateCheck(renderUpdateDot);
  const sidebarStrip = statusStrip({ navigate });
  strip.replaceChildren(sidebarStrip.el);
  onStatus(sidebarStrip.update);
  startStatus();
  recordAdRuns();
  showNoticesInBrowser();
  const loaded = Promise.all([reloadBootstrap(), linkStylesheets()]);
  // The start-up facts are the page's first question; the events come next.
  startEvents();
  const [bootstrap] = await loaded;
  await navigate(firstView(bootstrap));
  // One line on the program's standard output: the page is up and the bridge answers.
  if (bootstrap) call.quiet("debug_log", `page ready — Tavro Control ${bootstrap.version}`);
  // Without backend keys there is nothing to ask; the Update view says why when opened.
  if (bootstrap?.env_ok) checkForUpdate();
}

start();
