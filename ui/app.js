// The page script: mirrors the back end's state and renders it. This first cut reads the state at
// start and shows where it is kept; the views come later.
"use strict";

const demo = {
  config: {
    schema: 1,
    settings: {
      keepLibrary: true, downloadMissing: true, browserPath: null, openBrowser: true, killOthers: true,
      killTimeoutMs: 8000, startTimeoutMs: 15000, agentProcessNames: ["web-agent", "web_agent", "webagent"],
    },
    versions: [],
    environments: [],
  },
  running: [],
  dataPath: "C:\\Users\\voce\\AppData\\Roaming\\Morvane\\config.json",
  warning: null,
  platform: "windows",
};

let state = JSON.parse(JSON.stringify(demo));
const HOST = window.__HOST__ && window.__HOST__.core;

const $ = (id) => document.getElementById(id);

function esc(value) {
  return String(value === undefined || value === null ? "" : value)
    .replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;").replace(/'/g, "&#39;");
}

function shortPath(path) {
  if (!path) return "";
  const pieces = path.split(/[\\/]/).filter((p) => p !== "");
  if (pieces.length <= 2) return path;
  // The path's own separator: a Windows path keeps "\\", a POSIX one "/".
  const sep = path.includes("\\") ? "\\" : "/";
  return "…" + sep + pieces.slice(-2).join(sep);
}

async function call(name, args) {
  args = args || {};
  if (!HOST) return JSON.parse(JSON.stringify(state));
  try {
    return await HOST.invoke(name, args);
  } catch (failure) {
    const value = failure;
    const isText = typeof value === "string";
    const message = isText ? value : (value && value.message) || "erro inesperado";
    throw { message, code: (!isText && value && value.code) || null, suggested: (!isText && value && value.suggested) || null };
  }
}

function toast(markup, kind, ttl) {
  kind = kind || "ok";
  ttl = ttl || 5200;
  const el = document.createElement("div");
  el.className = "toast " + kind;
  el.innerHTML = markup;
  $("toasts").appendChild(el);
  setTimeout(() => {
    el.style.opacity = "0";
    el.style.transform = "translateY(4px)";
    setTimeout(() => el.remove(), 300);
  }, ttl);
}

function renderAll() {
  const path = state.dataPath || "";
  const foot = $("dataPath");
  foot.textContent = shortPath(path) || "—";
  foot.title = path;
  if (state.warning) {
    toast(esc(state.warning), "warn", 9000);
    state.warning = null;
  }
}

function applyState(reply) {
  if (!reply) return;
  if (reply.config) state = reply;
  renderAll();
}

async function refresh() {
  try {
    applyState(await call("get_state"));
  } catch (e) {
    toast(esc(e.message), "err");
  }
}

async function boot() {
  try {
    const reply = await call("get_state");
    if (reply && reply.config) state = reply;
  } catch (e) {
    toast("Não foi possível ler a configuração: " + esc(e.message), "err", 12000);
  }
  renderAll();
  // Start-up timing, readable by measuring tools through the Performance API.
  performance.mark("morvane:first-state");
}

$("refreshBtn").addEventListener("click", refresh);

if (window.__HOST__ && window.__HOST__.event && window.__HOST__.event.listen) {
  window.__HOST__.event.listen("state-changed", () => {
    call("get_state").then(applyState, () => {});
  });
}

boot();
