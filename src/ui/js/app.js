// The shell: sidebar navigation, the current view, and the start-up facts.
//
// The address's hash carries the tavro-serve token, so the current view is
// kept out of it: it lives in sessionStorage (so a reload returns to it) and
// in the data-view attribute of the app element.

import { call } from "./bridge.js";
import { h, icon, status } from "./dom.js";
import { ICONS } from "./icons.js";
import { sessionGet, sessionSet } from "./session.js";
import { getBootstrap, onBootstrap, onUpdateCheck, setBootstrap } from "./state.js";

import * as dashboard from "./views/dashboard.js";
import * as logs from "./views/logs.js";
import * as setup from "./views/setup.js";
import * as signing from "./views/signing.js";
import * as ads from "./views/ads.js";
import * as codes from "./views/codes.js";
import * as behaviour from "./views/behaviour.js";
import * as references from "./views/references.js";
import * as poster from "./views/poster.js";
import * as flows from "./views/flows.js";
import * as proxies from "./views/proxies.js";
import * as update from "./views/update.js";
import { checkForUpdate } from "./views/update.js";
import * as settings from "./views/settings.js";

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
      { id: "poster", title: "Poster", module: poster, sub: "The photo poster's queue and options." },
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

let active = null;

function renderNav() {
  nav.replaceChildren(
    ...GROUPS.map((group) =>
      h(
        "div.nav-group",
        {},
        h("div.nav-group-title", {}, group.title),
        group.views.map((view) =>
          h(
            "button.nav-item",
            { type: "button", dataset: { view: view.id }, onclick: () => navigate(view.id) },
            icon(ICONS[view.id]),
            h("span", {}, view.title),
            view.id === "update" && h("span.nav-dot", { hidden: true, title: "A newer release is available" }),
          ),
        ),
      ),
    ),
  );
}

export function navigate(id) {
  const view = VIEWS.get(id);
  if (!view || view === active) return;
  if (active) {
    try {
      active.module.unmount?.();
    } catch (err) {
      console.warn(`leaving ${active.id}:`, err);
    }
  }
  active = view;
  sessionSet(VIEW_KEY, id);
  root.dataset.view = id;
  for (const item of nav.querySelectorAll(".nav-item")) {
    if (item.dataset.view === id) item.setAttribute("aria-current", "page");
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
    foot.replaceChildren(status("bad", "Not connected to the program"));
    return;
  }
  const missing = bootstrap.env_missing ?? [];
  const label = missing.length === 0 ? "Backend keys set" : `${missing.length} backend ${missing.length === 1 ? "key" : "keys"} missing`;
  foot.replaceChildren(
    h(
      "button.link-button",
      { type: "button", title: "Open Settings", onclick: () => navigate("settings") },
      status(missing.length === 0 ? "ok" : "warn", label),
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

// The dot on Update: the last check found a newer release.
function renderUpdateDot(result) {
  const dot = nav.querySelector('.nav-item[data-view="update"] .nav-dot');
  if (dot) dot.hidden = !(result?.ok && result.available);
}

async function start() {
  renderNav();
  onBootstrap(renderFacts);
  onUpdateCheck(renderUpdateDot);
  const bootstrap = await reloadBootstrap();
  navigate(firstView(bootstrap));
  // One line on the program's standard output: the page is up and the bridge answers.
  if (bootstrap) call.quiet("debug_log", `page ready — Tavro Control ${bootstrap.version}`);
  // Without backend keys there is nothing to ask; the Update view says why when opened.
  if (bootstrap?.env_ok) checkForUpdate();
}

start();
