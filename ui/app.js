// The page script: one copy of the back end's state, rendered whole into each section. Without the
// bridge the page runs on built-in sample data, so the layout can be looked at in any browser.
"use strict";

// ---- State and demo data ----

const loadedAt = Date.now();

const defaultSettings = {
  keepLibrary: true, downloadMissing: true, browserPath: null, openBrowser: true, killOthers: true,
  killTimeoutMs: 8000, startTimeoutMs: 15000, agentProcessNames: ["web-agent", "web_agent", "webagent"],
};

const demo = {
  config: {
    schema: 1,
    settings: defaultSettings,
    versions: [
      { id: "v1024", label: "1.0.24", executable: "C:\\Users\\voce\\AppData\\Roaming\\Morvane\\webagent\\1.0.24\\web-agent.exe",
        os: "windows", port: null, createdAt: 0, managed: true, detected: "1.0.24" },
      { id: "v111", label: "1.1.1", executable: "C:\\Users\\voce\\AppData\\Local\\Programs\\web-agent\\web-agent.exe",
        os: "windows", port: 21021, createdAt: 0, managed: false, detected: "1.1.1" },
    ],
    environments: [
      { id: "e1", name: "Cliente A", url: "http://127.0.0.1:15152/webapp/", versionId: "v1024", favorite: true,
        lastUsedAt: loadedAt - 90000, notes: "", createdAt: 0 },
      { id: "e2", name: "Cliente B", url: "http://127.0.0.1:15153/webapp/", versionId: "v111", favorite: false,
        lastUsedAt: loadedAt - 3600000, notes: "", createdAt: 0 },
      { id: "e3", name: "Cliente C", url: "https://erp.cliente-c.com.br:8443/webapp/", versionId: null, favorite: false,
        lastUsedAt: null, notes: "", createdAt: 0 },
    ],
  },
  running: [],
  dataPath: "C:\\Users\\voce\\AppData\\Roaming\\Morvane\\config.json",
  warning: null,
  platform: "windows",
};

const copy = (value) => JSON.parse(JSON.stringify(value));

let state = copy(demo);
let view = "all";
let layout = "list";
let query = "";
let editingId = null;
let askResolve = null;
let askReturnFocus = null;

// What the generic modal's save button runs, and where the focus goes back when it closes.
let modalAction = null;
let modalReturnFocus = null;
// Whether a state from the back end was ever applied; until then the settings form has nothing to keep.
let stateLoaded = false;
// The load warning stays in every reply of a run; the user hears it once.
let shownWarning = null;

// What the window holds when the bridge is there but the first read failed: nothing of the user's.
function emptyState() {
  return {
    config: { schema: 1, settings: copy(defaultSettings), versions: [], environments: [] },
    running: [], dataPath: "", warning: null, platform: "",
  };
}

// ---- Pure helpers ----

const entities = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

function esc(value) {
  return String(value === undefined || value === null ? "" : value).replace(/[&<>"']/g, (c) => entities[c]);
}

// Markup the page made itself. Everything else that reaches `html` is a data value and is escaped.
class Markup {
  constructor(text) { this.text = text; }
  toString() { return this.text; }
}

function markupOf(value) {
  if (value instanceof Markup) return value.text;
  if (Array.isArray(value)) return value.map(markupOf).join("");
  return esc(value);
}

// The source lays markup out one element per line, and those line breaks are no part of it: one
// between two pieces of text stands for the space it replaced, any other goes. Worked out once per
// template, as the same template comes back with every render.
const layouts = new WeakMap();

function withoutLayout(strings) {
  let texts = layouts.get(strings);
  if (!texts) {
    texts = strings.map((text) => text.replace(/([^>\s])\n\s*(?=[^<\s])/g, "$1 ").replace(/\n\s*/g, ""));
    layouts.set(strings, texts);
  }
  return texts;
}

function html(strings, ...values) {
  const texts = withoutLayout(strings);
  let out = texts[0];
  for (let i = 0; i < values.length; i++) out += markupOf(values[i]) + texts[i + 1];
  return new Markup(out);
}

function initials(name) {
  const words = String(name || "").trim().split(/\s+/).filter((w) => w !== "").slice(0, 2);
  const letters = words.map((w) => Array.from(w)[0].toUpperCase()).join("");
  return letters || "?";
}

function shortUrl(url) {
  return String(url || "").replace(/^https?:\/\//, "").replace(/\/webapp\/?$/, "");
}

function shortPath(path) {
  if (!path) return "";
  const pieces = path.split(/[\\/]/).filter((p) => p !== "");
  if (pieces.length <= 2) return path;
  // The path's own separator: a Windows path keeps "\", a POSIX one "/".
  const sep = path.includes("\\") ? "\\" : "/";
  return "…" + sep + pieces.slice(-2).join(sep);
}

function libraryPath(dataPath) {
  const path = String(dataPath || "");
  const sep = path.includes("\\") ? "\\" : "/";
  const cut = path.lastIndexOf(sep);
  return cut > 0 ? path.slice(0, cut) + sep + "webagent" : "webagent";
}

function relativeTime(time, now = Date.now()) {
  if (!time) return "nunca acessado";
  const minutes = Math.round((now - time) / 60000);
  if (minutes < 1) return "agora";
  if (minutes < 60) return "há " + minutes + " min";
  const hours = Math.round(minutes / 60);
  if (hours < 24) return "há " + hours + " h";
  const days = Math.round(hours / 24);
  return days === 1 ? "ontem" : "há " + days + " dias";
}

const samePath = (path) => String(path).replace(/\\/g, "/").toLowerCase();

function isRunning(exe, running = state.running) {
  if (!exe) return false;
  const want = samePath(exe);
  return (running || []).some((r) => r.exe && samePath(r.exe) === want);
}

function versionOf(env, versions = state.config.versions) {
  if (!env || env.versionId === null || env.versionId === undefined) return undefined;
  return versions.find((v) => v.id === env.versionId);
}

// The page's own language, so the order is the same whatever locale the machine runs in.
const nameOrder = new Intl.Collator("pt-BR");
const versionOrder = new Intl.Collator("pt-BR", { numeric: true });

// The environments a view lists, in its order: `recent` by last use, the others favourites first,
// then by last use, then by name.
function visibleEnvironments(environments = state.config.environments, versions = state.config.versions,
                             which = view, search = query) {
  const byId = new Map(versions.map((v) => [v.id, v]));
  const labelOf = (e) => {
    const v = e.versionId === null || e.versionId === undefined ? undefined : byId.get(e.versionId);
    return v ? String(v.label) : "";
  };
  let list = environments.slice();
  if (which === "favorites") list = list.filter((e) => e.favorite);
  if (which === "recent") list = list.filter((e) => e.lastUsedAt).sort((a, b) => b.lastUsedAt - a.lastUsedAt);
  const text = search.trim().toLowerCase();
  if (text !== "") {
    list = list.filter((e) => [e.name, e.url, labelOf(e)].some((t) => String(t || "").toLowerCase().includes(text)));
  }
  if (which !== "recent") {
    list.sort((a, b) => (b.favorite ? 1 : 0) - (a.favorite ? 1 : 0) ||
      (b.lastUsedAt || 0) - (a.lastUsedAt || 0) || nameOrder.compare(a.name, b.name));
  }
  return list;
}

function environmentCounter(shown, total) {
  return shown + " de " + total + (total === 1 ? " ambiente" : " ambientes");
}

function platformName(platform) {
  return { windows: "Windows", macos: "macOS", linux: "Linux" }[platform] || String(platform || "");
}

// ---- The back end: the bridge, or the demo in its place ----

// One of the two is chosen at load, and both offer the same members, so the flows never ask which
// one they have: `invoke` runs a command, `listen` follows an event, `version` gives the program's
// version and `appOnly(flow, instead)` runs what only the program can do. The demo answers from
// the page's own copy of the state, has no events, no version and no timers, and runs `instead`
// of an app-only flow: unless told otherwise, the notice that it is for the program.

function demoNotice() {
  toast(html`Disponível no aplicativo.`, "warn");
  return null;
}

const demoId = () => "demo-" + Date.now();

function saveDemoEnvironment(payload) {
  const stored = payload.id === null ? undefined : findEnvironment(payload.id);
  const fields = { name: payload.name.trim(), url: payload.url.trim(), versionId: payload.versionId,
    favorite: payload.favorite, notes: payload.notes };
  if (stored) Object.assign(stored, fields);
  else state.config.environments.push({ id: demoId(), ...fields, lastUsedAt: null, createdAt: Date.now() });
}

function saveDemoVersion(payload) {
  const stored = payload.id === null ? undefined : findVersion(payload.id);
  const fields = { label: payload.label.trim(), executable: payload.executable.trim(), port: payload.port };
  if (stored) Object.assign(stored, fields);
  else state.config.versions.push({ id: demoId(), ...fields, os: state.platform, createdAt: Date.now(), managed: false });
}

// The demo's own answers: sample replies, a file dialog that is always cancelled, and the record
// commands changing the page's copy in place. A command without an answer here, or one that
// answers nothing, yields a copy of the state.
const demoCommands = {
  activate(args) {
    const env = findEnvironment(args.id);
    if (env && !env.versionId) {
      throw { message: "Não consegui escolher o WebAgent sozinho: o WebApp não informou a versão de WebAgent.",
        code: "needs_version", suggested: "v111" };
    }
    return {
      environment: env ? env.name : "demo", version: "1.1.1", port: 21021, killed: [], alreadyRunning: false,
      startedPid: 1234, browserOpened: true, browserRoute: "default", openedUrl: demo.config.environments[0].url,
      warnings: [], elapsedMs: 420,
    };
  },
  probe_version: () => null,
  pick_executable: () => null,
  update_status: () => copy(demoUpdateStatus),
  save_environment: (args) => { saveDemoEnvironment(args.payload); },
  save_version: (args) => { saveDemoVersion(args.payload); },
  toggle_favorite(args) {
    const env = findEnvironment(args.id);
    if (env) env.favorite = !env.favorite;
  },
  delete_environment(args) {
    state.config.environments = state.config.environments.filter((e) => e.id !== args.id);
  },
  delete_version(args) {
    state.config.versions = state.config.versions.filter((v) => v.id !== args.id);
    for (const env of state.config.environments) if (env.versionId === args.id) env.versionId = null;
  },
  save_settings: (args) => { state.config.settings = args.settings; },
};

const demoBackEnd = {
  async invoke(name, args) {
    const command = demoCommands[name];
    const answer = command ? command(args) : undefined;
    return answer === undefined ? copy(state) : answer;
  },
  listen() {},
  version: async () => null,
  appOnly: (flow, instead = demoNotice) => instead(),
};

function bridgeBackEnd(bridge) {
  const events = bridge.event;
  const app = bridge.app;
  return {
    invoke: (name, args) => bridge.core.invoke(name, args),
    listen(name, handler) {
      if (events && typeof events.listen === "function") Promise.resolve(events.listen(name, handler)).catch(() => {});
    },
    version: async () => (app && typeof app.getVersion === "function" ? app.getVersion() : null),
    appOnly: (flow) => flow(),
  };
}

const backEnd = window.__HOST__ && window.__HOST__.core ? bridgeBackEnd(window.__HOST__) : demoBackEnd;

// The only way to run a command. Every failure comes out in one form: message, code, suggested.
async function call(name, args = {}) {
  return settle(backEnd.invoke(name, args));
}

async function settle(pending) {
  try {
    return await pending;
  } catch (failure) {
    const text = typeof failure === "string";
    const member = (key) => (!text && failure && failure[key] !== undefined && failure[key] !== null ? failure[key] : null);
    const message = text ? failure : member("message");
    throw { message: message === null || message === "" ? "erro inesperado" : String(message),
      code: member("code"), suggested: member("suggested") };
  }
}

function applyState(reply) {
  if (!reply) return;
  if (reply.config) {
    state = reply;
    stateLoaded = true;
  }
  renderAll();
}

// ---- Rendering ----

const $ = (id) => document.getElementById(id);

function setMarkup(el, markup) {
  el.innerHTML = markupOf(markup);
}

function toast(markup, kind = "ok", ttl = 5200) {
  const el = document.createElement("div");
  el.className = "toast " + kind;
  setMarkup(el, markup);
  $("toasts").appendChild(el);
  setTimeout(() => {
    el.style.opacity = "0";
    el.style.transform = "translateY(4px)";
    setTimeout(() => el.remove(), 300);
  }, ttl);
}

function renderStatus() {
  const running = state.running || [];
  $("agentStatus").classList.toggle("live", running.length > 0);
  let label = "Nenhum em execução";
  if (running.length > 0) {
    const keys = new Set(running.map((r) => r.exe || r.name));
    if (keys.size === 1) {
      const key = String(running[0].exe || running[0].name).toLowerCase();
      const match = state.config.versions.find((v) => String(v.executable).toLowerCase() === key);
      label = match ? String(match.label) : "em execução";
    } else {
      label = running.length + " processos";
    }
  }
  $("statusLabel").textContent = label;
}

const viewTitles = { all: "Ambientes", favorites: "Favoritos", recent: "Recentes", versions: "Versões do WebAgent",
  settings: "Configurações" };
const isEnvironmentView = (v) => v === "all" || v === "favorites" || v === "recent";

// `list` is the environments the view shows, when the caller has already worked them out.
function renderNav(list) {
  for (const button of document.querySelectorAll("#nav [data-view]")) {
    button.classList.toggle("active", button.dataset.view === view);
  }
  $("viewTitle").textContent = viewTitles[view] || "Ambientes";
  const envView = isEnvironmentView(view);
  $("toolbar").hidden = !envView;
  $("listWrap").hidden = !envView;
  $("newEnvBtn").hidden = !envView;
  $("versionsWrap").hidden = view !== "versions";
  $("settingsWrap").hidden = view !== "settings";
  let counter = "preferências do aplicativo";
  if (envView) counter = environmentCounter((list || visibleEnvironments()).length, state.config.environments.length);
  else if (view === "versions") counter = state.config.versions.length + " versão(ões) cadastrada(s)";
  $("counter").textContent = counter;
  for (const button of document.querySelectorAll("#viewToggle [data-layout]")) {
    button.classList.toggle("active", button.dataset.layout === layout);
  }
}

function versionBadge(env) {
  const v = versionOf(env);
  if (!v) return html`<span class="badge off" title="Definida ao acessar, conforme o WebApp">automática</span>`;
  if (isRunning(v.executable)) return html`<span class="badge running">● v${v.label}</span>`;
  return html`<span class="badge">v${v.label}</span>`;
}

function detectedNote(v) {
  if (!v.detected || v.detected === v.label) return html``;
  return html`<span class="badge warn" title="Versão informada pelo próprio WebAgent">binário v${v.detected}</span>`;
}

function starButton(env) {
  return html`
    <button type="button" class="star${env.favorite ? " on" : ""}" data-fav title="Favoritar" aria-label="Favoritar" aria-pressed="${env.favorite ? "true" : "false"}">★</button>`;
}

const environmentActions = html`
  <button type="button" class="btn btn-ghost btn-sm" data-edit title="Editar" aria-label="Editar">✎</button>
  <button type="button" class="btn btn-ghost btn-sm" data-del title="Excluir" aria-label="Excluir">✕</button>
  <button type="button" class="btn btn-primary btn-sm" data-go>Acessar</button>`;

// The avatar, the name and the last use, shared by the row and the card; `more` follows the last use.
function environmentName(env, more = html``) {
  return html`
    <div class="env-name">
      <span class="env-avatar" aria-hidden="true">${initials(env.name)}</span>
      <div class="env-text">
        <b title="${env.name}">${env.name}</b>
        <span class="env-when">${relativeTime(env.lastUsedAt)}</span>
        ${more}
      </div>
    </div>`;
}

function environmentRow(env) {
  const address = shortUrl(env.url);
  const inline = html`<span class="url url-inline" title="${env.url}">${address}</span>`;
  return html`
    <tr data-id="${env.id}">
      <td class="col-name">${environmentName(env, inline)}</td>
      <td class="col-url"><span class="url" title="${env.url}">${address}</span></td>
      <td class="col-ver">${versionBadge(env)}</td>
      <td class="col-actions">
        <div class="row-actions">${starButton(env)}${environmentActions}</div>
      </td>
    </tr>`;
}

function environmentCard(env) {
  return html`
    <div class="card" data-id="${env.id}">
      <div class="card-head">
        ${environmentName(env)}
        ${starButton(env)}
      </div>
      <div class="card-url">${env.url}</div>
      <div class="card-foot">
        ${versionBadge(env)}
        <div class="row-actions">${environmentActions}</div>
      </div>
    </div>`;
}

function emptyList() {
  let bold = "Cadastre seu primeiro ambiente";
  let text = "Um cliente por linha: o endereço do WebApp e, se você souber, a versão de WebAgent. Sem versão, o Morvane descobre na hora de abrir.";
  if (query !== "") {
    bold = html`Nada encontrado para “${query}”.`;
    text = "Tente outro nome, URL ou versão.";
  } else if (view === "favorites") {
    bold = "Nenhum favorito ainda.";
    text = "Clique na estrela de um ambiente para fixá-lo no topo.";
  } else if (view === "recent") {
    bold = "Nenhum acesso registrado.";
    text = "Assim que você abrir um cliente, ele aparece aqui.";
  }
  const button = view === "all" && query === ""
    ? html`<button type="button" class="btn btn-primary" data-new>+ Cadastrar ambiente</button>` : html``;
  return html`
    <div class="empty">
      <div class="big" aria-hidden="true">◫</div>
      <b>${bold}</b>
      <p>${text}</p>
      ${button}
    </div>`;
}

function renderList(list = visibleEnvironments()) {
  const wrap = $("listWrap");
  if (list.length === 0) {
    setMarkup(wrap, emptyList());
  } else if (layout === "grid") {
    setMarkup(wrap, html`<div class="grid">${list.map(environmentCard)}</div>`);
  } else {
    setMarkup(wrap, html`
      <table class="table">
        <thead>
          <tr>
            <th class="col-name" scope="col">Ambiente</th>
            <th class="col-url" scope="col">Endereço</th>
            <th class="col-ver" scope="col">Versão</th>
            <th class="col-actions" scope="col">Ações</th>
          </tr>
        </thead>
        <tbody>${list.map(environmentRow)}</tbody>
      </table>`);
  }
}

function usersOf(version) {
  return state.config.environments.filter((e) => e.versionId === version.id).length;
}

function versionRow(v) {
  const users = usersOf(v);
  const usedBy = users === 0 ? "nenhum ambiente" : users === 1 ? "1 ambiente" : users + " ambientes";
  const port = v.port !== null && v.port !== undefined ? " · porta " + v.port : "";
  const kind = v.managed
    ? html`<span class="badge" title="Cópia guardada pelo Morvane">biblioteca</span>`
    : html`
      <span class="badge off" title="Aponta para a pasta do instalador: será sobrescrita se outra versão for instalada">instalação</span>`;
  const running = isRunning(v.executable) ? html`<span class="badge running">em execução</span>` : html``;
  const keep = v.managed ? html``
    : html`
      <button type="button" class="btn btn-ghost btn-sm" data-keep title="Copia esta versão para a biblioteca">Guardar
      cópia</button>`;
  return html`
    <div class="version-row" data-id="${v.id}">
      <div class="meta">
        <div class="row-title">
          <b>v${v.label}</b>
          ${kind}
          ${detectedNote(v)}
          ${running}
        </div>
        <div class="mono path" title="${v.executable}">${v.executable}</div>
        <p class="sub">${usedBy}${port}</p>
      </div>
      <div class="row-actions">
        ${keep}
        <button type="button" class="btn btn-ghost btn-sm" data-edit title="Editar" aria-label="Editar">✎</button>
        <button type="button" class="btn btn-danger btn-sm" data-del>Excluir</button>
      </div>
    </div>`;
}

function renderVersions() {
  const key = (v) => String(v.detected || v.label || "");
  const versions = state.config.versions.slice().sort((a, b) => versionOrder.compare(key(b), key(a)));
  const list = versions.length === 0
    ? html`
      <div class="empty empty-flat">
        <b>Nenhuma versão na biblioteca</b>
        <p>Importe o WebAgent instalado (<code>web-agent.app</code> / <code>web-agent.exe</code>) ou o
        instalador da TOTVS (<code>.dmg</code>, <code>.msi</code>, <code>.deb</code>). Ex.: 1.0.24 para
        clientes antigos, 1.1.x para AppServer 24.3.</p>
      </div>`
    : versions.map(versionRow);
  setMarkup($("versionsWrap"), html`
    <div class="panel panel-head">
      <div>
        <h2 class="section-title">Biblioteca de WebAgents</h2>
        <p class="sub">Cada versão fica guardada numa pasta do Morvane: instalar outra versão não apaga esta,
        e trocar de cliente não exige baixar nada de novo.</p>
      </div>
      <div class="head-actions">
        <button type="button" class="btn btn-ghost btn-sm" id="scanBtn" title="Procura o WebAgent instalado pelo instalador da TOTVS e guarda uma cópia">Procurar
        instalados</button>
        <button type="button" class="btn btn-ghost btn-sm" id="newVersionBtn">Cadastrar manualmente</button>
        <button type="button" class="btn btn-primary btn-sm" id="importBtn">+ Importar WebAgent</button>
      </div>
    </div>
    <div class="panel">${list}</div>`);
}

function switchRow(id, title, line, on) {
  return html`
    <div class="version-row">
      <div class="meta">
        <div class="row-title"><b>${title}</b></div>
        <p class="sub">${line}</p>
      </div>
      <label class="switch">
        <input type="checkbox" id="${id}" aria-label="${title}"${on ? html` checked` : html``}>
        <span class="track" aria-hidden="true"></span>
      </label>
    </div>`;
}

function infoRow(title, value, mono) {
  return html`
    <div class="version-row">
      <div class="meta">
        <div class="row-title"><b>${title}</b></div>
        <div class="${mono ? "mono path" : "sub"}" title="${mono ? value : ""}">${value}</div>
      </div>
    </div>`;
}

function renderSettings() {
  const s = state.config.settings || defaultSettings;
  const names = (s.agentProcessNames || []).join(", ");
  const running = (state.running || []).map((r) => "PID " + r.pid).join(", ") || "nenhum";
  const saveOff = stateLoaded ? html`` : html` disabled`;
  const kill = switchRow("setKill", "Encerrar o WebAgent em execução",
    "Necessário: duas versões não podem ocupar a mesma porta.",
    s.killOthers === true);
  const keepLibrary = switchRow("setKeepLib", "Guardar cada WebAgent instalado na biblioteca",
    "Ao abrir o app, copia o WebAgent do instalador para a biblioteca. " +
      "Assim a próxima instalação não apaga a versão anterior.",
    s.keepLibrary !== false);
  const download = switchRow("setDownload", "Baixar do WebApp o WebAgent que faltar",
    "Ambiente sem versão: se o WebApp pede uma versão que não está na biblioteca, baixa o instalador " +
      "que ele mesmo oferece, confere o MD5 e guarda. Uma vez por versão.",
    s.downloadMissing !== false);
  const openUrl = switchRow("setOpen", "Abrir a URL no navegador",
    "Somente depois de o WebAgent da versão responder na porta do agente. Desligado, só sobe o agente.",
    s.openBrowser === true);
  setMarkup($("settingsWrap"), html`
    <div class="panel">
      <h2 class="section-title">Comportamento da troca</h2>
      <div class="field">
        <label>Abertura da página</label>
        <p class="hint">O Morvane sempre sobe o WebAgent da versão em porta fixa, aguarda a porta responder e
        só então abre a página. Ordem: <b>aba no navegador configurado se ele já estiver aberto → abrir o
        navegador configurado → navegador padrão do sistema</b>.</p>
      </div>
      ${kill}
      ${keepLibrary}
      ${download}
      ${openUrl}
      <div class="field">
        <label for="setBrowser">Navegador<span class="opt">opcional</span></label>
        <div class="field-row">
          <input type="text" id="setBrowser" autocomplete="off" value="${s.browserPath || ""}" placeholder="vazio = navegador padrão do sistema">
          <button type="button" class="btn btn-ghost" id="pickBrowser">Escolher…</button>
        </div>
        <p class="hint">Navegador usado primeiro (aba nova se ele já estiver aberto, senão abrir o navegador).
        Vazio = navegador padrão do sistema. No macOS pode ser o <code>.app</code>.</p>
      </div>
      <div class="field">
        <label for="setKillTimeout">Espera pelo encerramento (ms)</label>
        <input type="number" id="setKillTimeout" min="1000" step="500" value="${s.killTimeoutMs}">
      </div>
      <div class="field">
        <label for="setNames">Nomes de processo tratados como WebAgent</label>
        <input type="text" id="setNames" autocomplete="off" value="${names}">
        <p class="hint">Separados por vírgula. O padrão cobre web-agent, web_agent e webagent.</p>
      </div>
      <div class="panel-actions">
        <button type="button" class="btn btn-primary btn-sm" id="saveSettings"${saveOff}>Salvar
        preferências</button>
      </div>
    </div>
    <div class="panel">
      <h2 class="section-title">Esta instalação</h2>
      ${infoRow("Plataforma", platformName(state.platform), false)}
      ${infoRow("Arquivo de configuração", state.dataPath, true)}
      ${infoRow("Biblioteca de WebAgents", libraryPath(state.dataPath), true)}
      ${infoRow("WebAgent em execução agora", running, false)}
    </div>
    ${updatesPanel()}`);
}

function renderFooter() {
  const path = state.dataPath || "";
  const foot = $("dataPath");
  foot.textContent = shortPath(path) || "—";
  foot.title = path;
}

function renderAll() {
  // Filtering and sorting a long list is worth doing once for the counter and the list together.
  const list = visibleEnvironments();
  renderStatus();
  renderNav(list);
  renderList(list);
  renderVersions();
  renderSettings();
  renderFooter();
  if (state.warning) {
    if (state.warning !== shownWarning) toast(html`${state.warning}`, "warn", 9000);
    shownWarning = state.warning;
    state.warning = null;
  }
}

// ---- Layers: the generic modal, the overlay and the ask popup ----

function openModal(title, body, onSave, saveText = "Salvar") {
  $("modalTitle").textContent = title;
  $("modalSave").textContent = saveText;
  $("modalSave").disabled = false;
  setMarkup($("modalBody"), body);
  if ($("modalRoot").hidden) modalReturnFocus = document.activeElement;
  $("modalRoot").hidden = false;
  modalAction = onSave;
  const first = $("modalBody").querySelector("input, select");
  if (first) first.focus();
}

function closeModal() {
  $("modalRoot").hidden = true;
  editingId = null;
  modalAction = null;
  if (modalReturnFocus && document.contains(modalReturnFocus)) modalReturnFocus.focus();
  modalReturnFocus = null;
}

function showLoading(label) {
  $("loadingLabel").textContent = label;
  $("loading").hidden = false;
}

function hideLoading() {
  $("loading").hidden = true;
}

function showAsk({ title, message, okLabel = "OK", cancelLabel = "Cancelar", danger = false, withCancel = true } = {}) {
  if (askResolve) closeAsk(false);
  $("askTitle").textContent = title || "Morvane";
  $("askBody").textContent = message || "";
  const ok = $("askOk");
  const cancel = $("askCancel");
  ok.textContent = okLabel;
  ok.className = danger ? "btn btn-danger" : "btn btn-primary";
  cancel.textContent = cancelLabel;
  cancel.hidden = !withCancel;
  if ($("askRoot").hidden) askReturnFocus = document.activeElement;
  $("askRoot").hidden = false;
  (danger && withCancel ? cancel : ok).focus();
  return new Promise((resolve) => { askResolve = resolve; });
}

function closeAsk(answer) {
  if ($("askRoot").hidden) return;
  $("askRoot").hidden = true;
  // A hidden button keeps the focus in some engines, and the next key would go nowhere.
  if (askReturnFocus && document.contains(askReturnFocus)) askReturnFocus.focus();
  else if (document.activeElement) document.activeElement.blur();
  askReturnFocus = null;
  const resolve = askResolve;
  askResolve = null;
  if (resolve) resolve(answer);
}

function askDialog(options) {
  return showAsk({ ...options, withCancel: true });
}

async function alertDialog(options) {
  await showAsk({ okLabel: "OK", ...options, withCancel: false });
}

// ---- Flows ----

const findEnvironment = (id) => state.config.environments.find((e) => e.id === id);
const findVersion = (id) => state.config.versions.find((v) => v.id === id);

function activationSummary(env, reply) {
  if (reply.alreadyRunning) return html`${env.name} já estava na versão ${reply.version}; ambiente aberto.`;
  const started = reply.startedPid ? "(PID " + reply.startedPid + ")" : "iniciado";
  const port = reply.port ? " · porta " + reply.port : "";
  return html`${env.name} · WebAgent v${reply.version} ${started}${port}`;
}

async function runActivation(id, button) {
  const env = findEnvironment(id);
  if (!env) return;
  const held = copy(env);
  const version = versionOf(env);
  if (button) button.disabled = true;
  showLoading(version ? "Encerrando WebAgent e subindo v" + version.label + "…" : "Descobrindo qual WebAgent o ambiente usa…");
  try {
    const reply = await call("activate", { id: held.id });
    const summary = activationSummary(held, reply);
    const notes = (reply.autoAssigned ? [reply.autoAssigned] : []).concat(reply.warnings || []);
    const list = html`<ul>${notes.map((n) => html`<li>${n}</li>`)}</ul>`;
    if ((reply.warnings || []).length > 0) toast(html`${summary}${list}`, "warn", 9000);
    else if (notes.length > 0) toast(html`${summary}${list}`, "ok", 8000);
    else toast(summary);
    const fresh = await call("get_state");
    if (fresh && fresh.config) {
      state = fresh;
      stateLoaded = true;
    }
  } catch (e) {
    hideLoading();
    if (e.code === "needs_version") openChooseVersionModal(held, e.message, e.suggested);
    else await alertDialog({ title: "Não foi possível abrir " + held.name, message: e.message });
  } finally {
    hideLoading();
    if (button) button.disabled = false;
    renderAll();
  }
}

function onActivationStep(event) {
  const text = event && event.payload;
  if (!$("loading").hidden && typeof text === "string") $("loadingLabel").textContent = text;
}

function openChooseVersionModal(env, reason, suggested) {
  editingId = env.id;
  const versions = state.config.versions;
  const candidates = state.platform ? versions.filter((v) => v.os === state.platform) : versions.slice();
  const chosen = suggested || (candidates[0] && candidates[0].id);
  const choices = candidates.length === 0
    ? html`
      <div class="empty empty-flat">
        <b>Nenhuma versão na biblioteca</b>
        <p>Importe o WebAgent que este cliente usa.</p>
      </div>`
    : html`
      <div class="choices">${candidates.map((v) => html`
        <label class="choice">
          <input type="radio" name="chooseVer" value="${v.id}"${v.id === chosen ? html` checked` : html``}>
          <span class="choice-body">
            <span class="choice-title">
              <b>v${v.label}</b>
              ${v.managed ? html`<span class="badge">biblioteca</span>` : html``}
            </span>
            <span class="mono path" title="${v.executable}">${v.executable}</span>
          </span>
        </label>`)}</div>`;
  openModal("Qual WebAgent usar?", html`
    <p class="lead">${reason}</p>
    <p class="sub">Escolha o WebAgent de <b>${env.name}</b>. A escolha fica salva no ambiente.</p>
    ${choices}
    <button type="button" class="btn btn-ghost btn-sm" id="chooseImport">+ Importar outro WebAgent…</button>`,
    () => submitChosenVersion(env), "Salvar e acessar");
  $("chooseImport").addEventListener("click", async () => {
    const version = await pickAndImport();
    if (version) openChooseVersionModal(env, reason, version.id);
  });
}

async function submitChosenVersion(env) {
  const picked = $("modalBody").querySelector('input[name="chooseVer"]:checked');
  if (!picked) {
    toast(html`Selecione uma versão ou importe uma.`, "warn");
    return;
  }
  const payload = { id: env.id, name: env.name, url: env.url, versionId: picked.value, favorite: !!env.favorite,
    notes: env.notes || "" };
  try {
    applyState(await call("save_environment", { payload }));
  } catch (e) {
    toast(html`${e.message}`, "err", 8000);
    return;
  }
  closeModal();
  await runActivation(env.id, null);
}

function environmentFields(env) {
  const options = state.config.versions.map((v) => html`
    <option value="${v.id}"${env && env.versionId === v.id ? html` selected` : html``}>v${v.label}${v.managed ? " · biblioteca" : ""}</option>`);
  return html`
    <div class="field">
      <label for="fName">Nome do cliente</label>
      <input type="text" id="fName" autocomplete="off" placeholder="Cliente A" value="${env ? env.name : ""}">
    </div>
    <div class="field">
      <label for="fUrl">URL do WebApp</label>
      <input type="text" id="fUrl" autocomplete="off" placeholder="http://servidor:porta/webapp/" value="${env ? env.url : ""}">
      <p class="hint">Precisa começar com http:// ou https://.</p>
    </div>
    <div class="field">
      <label for="fVersion">Versão do WebAgent<span class="opt">opcional</span></label>
      <select id="fVersion">
        <option value="">Automática — descobrir ao acessar</option>
        ${options}
      </select>
      <p class="hint">Sem versão, o Morvane lê o WebApp na primeira vez que o ambiente for aberto, escolhe o
      WebAgent compatível da biblioteca e guarda a escolha.</p>
    </div>
    <div class="field">
      <label for="fNotes">Observações<span class="opt">opcional</span></label>
      <textarea id="fNotes" rows="3" placeholder="Contrato, contato, particularidades do ambiente…">${env ? env.notes : ""}</textarea>
    </div>
    <label class="check"><input type="checkbox" id="fFav"${env && env.favorite ? html` checked` : html``}>Fixar
    nos favoritos</label>`;
}

function openEnvironmentModal(env) {
  editingId = env ? env.id : null;
  openModal(env ? "Editar " + env.name : "Novo ambiente", environmentFields(env), submitEnvironment);
  $("fName").focus();
}

async function submitEnvironment() {
  const save = $("modalSave");
  const payload = { id: editingId, name: $("fName").value, url: $("fUrl").value,
    versionId: $("fVersion").value || null, favorite: $("fFav").checked, notes: $("fNotes").value };
  save.disabled = true;
  try {
    applyState(await call("save_environment", { payload }));
    toast(html`Ambiente “${payload.name}” salvo.`);
    closeModal();
  } catch (e) {
    toast(html`${e.message}`, "err", 8000);
  } finally {
    save.disabled = false;
  }
}

function versionFields(v) {
  const placeholder = { windows: "C:\\…\\web-agent.exe", macos: "/Applications/web-agent.app" }[state.platform]
    || "/opt/web-agent/web-agent";
  const port = v && v.port !== null && v.port !== undefined ? v.port : "";
  const keep = !v || !v.managed
    ? html`
      <label class="check"><input type="checkbox" id="vKeep" checked>Guardar uma cópia na biblioteca do
      Morvane</label>` : html``;
  return html`
    <div class="field">
      <label for="vExe">Executável do WebAgent</label>
      <div class="field-row">
        <input type="text" id="vExe" autocomplete="off" placeholder="${placeholder}" value="${v ? v.executable : ""}">
        <button type="button" class="btn btn-ghost" id="vPick">Escolher…</button>
      </div>
      <p class="hint">Windows: <code>web-agent.exe</code> · macOS: o <code>web-agent.app</code> · Linux:
      binário do pacote. A versão é lida do próprio WebAgent.</p>
    </div>
    <div class="field-grid">
      <div class="field">
        <label for="vLabel">Versão</label>
        <input type="text" id="vLabel" autocomplete="off" placeholder="lida do executável" value="${v ? v.label : ""}">
      </div>
      <div class="field">
        <label for="vPort">Porta<span class="opt">opcional</span></label>
        <input type="number" id="vPort" min="1" max="65535" placeholder="21021" value="${port}">
      </div>
    </div>
    <p class="hint hint-block">A porta só vale no modo bandeja (vazio = 21021); o modo <code>launch</code> usa
    porta efêmera.</p>
    ${keep}`;
}

function openVersionModal(v) {
  editingId = v ? v.id : null;
  openModal(v ? "Editar versão " + v.label : "Cadastrar WebAgent", versionFields(v), submitVersion);
  $("vExe").focus();
  $("vExe").addEventListener("change", fillLabel);
  $("vPick").addEventListener("click", async () => {
    let path = null;
    try {
      path = await call("pick_executable", { title: "Selecione o executável do WebAgent" });
    } catch (e) {
      return;
    }
    if (!path || !document.contains($("vExe"))) return;
    $("vExe").value = path;
    await fillLabel();
  });
}

async function probe(path) {
  try {
    return await call("probe_version", { path });
  } catch (e) {
    return null;
  }
}

async function fillLabel() {
  const exe = $("vExe").value.trim();
  if (exe === "" || $("vLabel").value.trim() !== "") return;
  const answer = await probe(exe);
  // The editor may have closed, or the user typed a label, while the probe ran.
  if (answer && $("vLabel") && $("vLabel").value.trim() === "") $("vLabel").value = answer;
}

async function submitVersion() {
  const save = $("modalSave");
  const portText = $("vPort").value;
  const payload = { id: editingId, label: $("vLabel").value, executable: $("vExe").value,
    port: portText === "" ? null : Number(portText) };
  const keep = !!($("vKeep") && $("vKeep").checked);
  save.disabled = true;
  // The record as given, its label read from the executable when the field is empty.
  const saveRecord = async () => {
    let label = payload.label;
    if (label.trim() === "") label = (await probe(payload.executable)) || "";
    if (label.trim() === "") throw { message: "informe a versão: não foi possível lê-la do executável" };
    payload.label = label;
    applyState(await call("save_version", { payload }));
    toast(html`Versão ${label} salva.`);
    return true;
  };
  // A copy in the library is the program's to make; the demo saves the record instead.
  const saveCopy = async () => {
    if (payload.executable.trim() === "") throw { message: "o caminho do executável está vazio" };
    return (await importWebAgent(payload.executable, payload.label.trim() || null, payload.port)) !== null;
  };
  try {
    if (await (keep ? backEnd.appOnly(saveCopy, saveRecord) : saveRecord())) closeModal();
  } catch (e) {
    toast(html`${e.message}`, "err", 8000);
  } finally {
    save.disabled = false;
  }
}

function pickAndImport() {
  return backEnd.appOnly(async () => {
    let path = null;
    try {
      path = await call("pick_executable",
        { title: "Selecione o WebAgent (web-agent.app/.exe) ou o instalador (.dmg, .msi, .deb, .zip)" });
    } catch (e) {
      return null;
    }
    if (!path) return null;
    return importWebAgent(path, null, null);
  });
}

function importWebAgent(path, label, port) {
  return backEnd.appOnly(() => importToLibrary(path, label, port));
}

async function importToLibrary(path, label, port) {
  showLoading("Guardando o WebAgent na biblioteca…");
  try {
    const reply = await call("import_webagent", { payload: { path, label: label || null, port: port || null } });
    applyState(reply.state);
    const name = reply.version ? reply.version.label : "";
    toast(reply.reused ? html`
      WebAgent v${name} já estava na biblioteca.` : html`
      WebAgent v${name} guardado na biblioteca.`);
    return reply.version || null;
  } catch (e) {
    toast(html`${e.message}`, "err", 9000);
    return null;
  } finally {
    hideLoading();
  }
}

function scanInstalled() {
  return backEnd.appOnly(scanForInstalled);
}

async function scanForInstalled() {
  showLoading("Procurando WebAgents instalados…");
  const before = state.config.versions.length;
  try {
    applyState(await call("scan_installed"));
    const added = state.config.versions.length - before;
    toast(added > 0 ? html`
      ${added} versão(ões) nova(s) na biblioteca.` : html`
      Nenhum WebAgent novo encontrado nos lugares padrão.`);
  } catch (e) {
    toast(html`${e.message}`, "err", 9000);
  } finally {
    hideLoading();
  }
}

async function toggleFavorite(id) {
  try {
    applyState(await call("toggle_favorite", { id }));
  } catch (e) {
    // Nothing changes on the page; the next reply brings the stored value.
  }
}

async function removeEnvironment(id) {
  const env = findEnvironment(id);
  if (!env) return;
  const name = env.name;
  const yes = await askDialog({ title: "Excluir ambiente", message: "Excluir o ambiente “" + name + "”?",
    okLabel: "Excluir", danger: true });
  if (!yes) return;
  try {
    applyState(await call("delete_environment", { id }));
  } catch (e) {
    return;
  }
  toast(html`Ambiente “${name}” excluído.`);
}

async function removeVersion(id) {
  const v = findVersion(id);
  if (!v) return;
  const label = v.label;
  const users = usersOf(v);
  const message = users >= 1
    ? "A versão " + label + " é usada por " + users + " ambiente(s). Eles ficarão sem versão. Continuar?"
    : "Excluir a versão " + label + "? A pasta do WebAgent não será apagada.";
  const yes = await askDialog({ title: "Excluir versão", message, okLabel: "Excluir", danger: true });
  if (!yes) return;
  try {
    applyState(await call("delete_version", { id }));
  } catch (e) {
    return;
  }
  toast(html`Versão ${label} removida do cadastro.`);
}

function settingsFromForm() {
  const timeout = Number($("setKillTimeout").value);
  const browser = $("setBrowser").value.trim();
  return {
    ...state.config.settings,
    keepLibrary: $("setKeepLib").checked,
    downloadMissing: $("setDownload").checked,
    killOthers: $("setKill").checked,
    openBrowser: $("setOpen").checked,
    browserPath: browser === "" ? null : browser,
    killTimeoutMs: $("setKillTimeout").value.trim() === "" || !Number.isFinite(timeout) || timeout === 0 ? 8000 : timeout,
    agentProcessNames: $("setNames").value.split(",").map((n) => n.trim()).filter((n) => n !== ""),
  };
}

async function saveSettings() {
  const settings = settingsFromForm();
  try {
    applyState(await call("save_settings", { settings }));
    toast(html`Preferências salvas.`);
  } catch (e) {
    toast(html`${e.message}`, "err");
  }
}

async function pickBrowser() {
  try {
    const path = await call("pick_executable", { title: "Selecione o navegador" });
    if (path && $("setBrowser")) $("setBrowser").value = path;
  } catch (e) {
    // A failed file dialog changes nothing.
  }
}

async function refresh() {
  try {
    applyState(await call("get_state"));
  } catch (e) {
    toast(html`${e.message}`, "err");
  }
}

// ---- Updates: the settings panel, the automatic checks and the update dialog ----

// The last answer of `update_status`; the panel is drawn only once it is known.
let updateStatus = null;
// The offer the update dialog shows, and whether its installation is under way.
let updateOffer = null;
let updateInstalling = false;

const demoUpdateStatus = { current: "0.3.0", configured: true, autoCheck: true, channel: "stable", skipped: null };
const firstUpdateCheckMs = 8000;
const updateCheckEveryMs = 21600000;

const hasSkipped = (u) => u.skipped !== null && u.skipped !== undefined && u.skipped !== "";

function installedLine(u) {
  const channel = u.channel === "beta" ? "beta" : "estável";
  return "v" + u.current + " · canal " + channel + (hasSkipped(u) ? " · versão " + u.skipped + " pulada" : "");
}

function progressText(payload) {
  const p = payload || {};
  const downloaded = Number(p.downloaded) || 0;
  const total = Number(p.total) || 0;
  if (total > 0) return "Baixando a atualização… " + Math.round((100 * downloaded) / total) + "%";
  return "Baixando a atualização… " + Math.round(downloaded / 1048576) + " MB";
}

// Notes are plain text: escaped, with each line break kept as one.
function notesMarkup(notes) {
  return html`${String(notes).split(/\r\n|\r|\n/).map((line, i) => (i === 0 ? html`${line}` : html`<br>${line}`))}`;
}

function updatesPanel() {
  const u = updateStatus;
  if (!u) return html``;
  const off = u.configured ? html`` : html` disabled`;
  const note = u.configured ? html``
    : html`
      <p class="update-off">Esta build não tem atualização automática configurada (endereço ou chave pública
      ausente).</p>`;
  const beta = u.channel === "beta";
  return html`
    <div class="panel" id="updatesPanel">
      <h2 class="section-title">Atualizações</h2>
      ${note}
      ${infoRow("Versão instalada", installedLine(u), false)}
      <div class="version-row">
        <div class="meta">
          <div class="row-title"><b>Buscar atualizações ao abrir</b></div>
          <p class="sub">Confere o manifesto do canal 8 s depois de abrir e a cada 6 h.</p>
        </div>
        <label class="switch">
          <input type="checkbox" id="setAutoCheck" aria-label="Buscar atualizações ao abrir"${u.autoCheck ? html` checked` : html``}${off}>
          <span class="track" aria-hidden="true"></span>
        </label>
      </div>
      <div class="field">
        <label for="setChannel">Canal</label>
        <select id="setChannel"${off}>
          <option value="stable"${beta ? html`` : html` selected`}>estável — latest.json</option>
          <option value="beta"${beta ? html` selected` : html``}>beta — latest-beta.json</option>
        </select>
      </div>
      <div class="panel-actions">
        <button type="button" class="btn btn-ghost btn-sm" id="checkUpdateBtn"${off}>Buscar atualização
        agora</button>
      </div>
    </div>`;
}

// The page's copy of the stored preferences, so that "Salvar preferências" sends them back as they are.
function noteUpdatePrefs(changes) {
  const settings = state.config.settings;
  if (!settings) return;
  const u = updateStatus || { autoCheck: true, channel: "stable" };
  const base = settings.updates || { autoCheck: u.autoCheck, channel: u.channel,
    ...(hasSkipped(u) ? { skipped: u.skipped } : {}) };
  settings.updates = { ...base, ...changes };
}

async function saveUpdatePrefs() {
  const autoCheck = $("setAutoCheck").checked;
  const channel = $("setChannel").value;
  try {
    await call("update_set_prefs", { autoCheck, channel });
  } catch (e) {
    toast(html`${e.message}`, "err");
    return;
  }
  if (updateStatus) Object.assign(updateStatus, { autoCheck, channel });
  noteUpdatePrefs({ autoCheck, channel });
  toast(html`Preferências de atualização salvas.`);
}

async function initUpdates() {
  let status = null;
  try {
    status = await call("update_status");
  } catch (e) {
    return;
  }
  if (!status || typeof status !== "object") return;
  updateStatus = status;
  backEnd.appOnly(() => followUpdates(status), () => {});
  renderSettings();
}

// The program's version in the footer, the download's progress and the automatic checks.
function followUpdates(status) {
  if (status.current) $("appVersion").textContent = "v" + status.current;
  backEnd.listen("update-progress", onUpdateProgress);
  // Set once: a change of the switch takes effect at the next start.
  if (status.configured && status.autoCheck) {
    setTimeout(() => checkUpdates(false), firstUpdateCheckMs);
    setInterval(() => checkUpdates(false), updateCheckEveryMs);
  }
}

function checkUpdates(manual) {
  return backEnd.appOnly(() => checkForUpdate(manual), () => {});
}

async function checkForUpdate(manual) {
  if (manual) toast(html`Buscando atualização…`, "ok", 2500);
  let info = null;
  try {
    info = await call("update_check", { manual });
  } catch (e) {
    if (manual) toast(html`${e.message}`, "err", 9000);
    return;
  }
  if (info) showUpdateDialog(info);
  else if (manual) toast(html`Você já está na versão mais recente do canal.`);
}

function showUpdateDialog(info) {
  // A timer's offer must not give the buttons back while a download runs.
  if (updateInstalling) return;
  updateOffer = info;
  $("updateTitle").textContent = "Atualização disponível — v" + info.version;
  const notes = String(info.notes || "").trim();
  const box = notes === "" ? html`` : html`<div class="update-notes">${notesMarkup(notes)}</div>`;
  setMarkup($("updateBody"), html`
    <p style="margin: 0 0 10px">Você está na <b>v${info.current}</b>; a <b>v${info.version}</b> já está
    publicada.</p>
    ${box}
    <p class="hint" id="updateProgress" hidden></p>`);
  setMarkup($("updateFoot"), html`
    <button type="button" class="btn btn-ghost" data-update="skip">Pular esta versão</button>
    <button type="button" class="btn btn-ghost" data-update="later">Depois</button>
    <button type="button" class="btn btn-primary" data-update="install">Atualizar e reiniciar</button>`);
  $("updateRoot").hidden = false;
}

function closeUpdateDialog() {
  $("updateRoot").hidden = true;
  updateOffer = null;
}

function setUpdateButtons(disabled) {
  for (const button of $("updateFoot").querySelectorAll("button")) button.disabled = disabled;
}

async function skipUpdate() {
  const version = updateOffer.version;
  setUpdateButtons(true);
  try {
    await call("update_skip", { version });
    if (updateStatus) updateStatus.skipped = version;
    noteUpdatePrefs({ skipped: version });
  } catch (e) {
    toast(html`${e.message}`, "err");
  }
  closeUpdateDialog();
  renderSettings();
}

function laterUpdate() {
  const version = updateOffer.version;
  closeUpdateDialog();
  toast(html`Atualização v${version} disponível — Configurações → Atualizações para instalar.`, "ok", 8000);
}

async function installUpdate() {
  const install = $("updateFoot").querySelector("[data-update='install']");
  const line = $("updateProgress");
  line.textContent = "Baixando a atualização…";
  line.hidden = false;
  setUpdateButtons(true);
  install.textContent = "Instalando…";
  updateInstalling = true;
  try {
    await call("update_install");
    // The program is replaced and restarts; this page ends with it.
  } catch (e) {
    updateInstalling = false;
    line.hidden = true;
    setUpdateButtons(false);
    install.textContent = "Atualizar e reiniciar";
    toast(html`${e.message}`, "err", 10000);
  }
}

function onUpdateProgress(event) {
  const line = $("updateProgress");
  if (line) line.textContent = progressText(event && event.payload);
}

function wireUpdates() {
  $("settingsWrap").addEventListener("change", (event) => {
    if (event.target.id === "setAutoCheck" || event.target.id === "setChannel") saveUpdatePrefs();
  });
  $("settingsWrap").addEventListener("click", (event) => {
    const button = event.target.closest("#checkUpdateBtn");
    if (button && !button.disabled) checkUpdates(true);
  });
  $("updateFoot").addEventListener("click", (event) => {
    const button = event.target.closest("[data-update]");
    if (!button || button.disabled || !updateOffer) return;
    const action = button.dataset.update;
    if (action === "skip") skipUpdate();
    else if (action === "later") laterUpdate();
    else if (action === "install") installUpdate();
  });
}

// ---- Wiring ----

function onListClick(event) {
  const button = event.target.closest("button");
  if (!button) return;
  if (button.hasAttribute("data-new")) return openEnvironmentModal(null);
  const holder = button.closest("[data-id]");
  if (!holder) return;
  const id = holder.dataset.id;
  if (button.hasAttribute("data-fav")) toggleFavorite(id);
  else if (button.hasAttribute("data-edit")) { const env = findEnvironment(id); if (env) openEnvironmentModal(env); }
  else if (button.hasAttribute("data-del")) removeEnvironment(id);
  else if (button.hasAttribute("data-go")) runActivation(id, button);
}

function onListDoubleClick(event) {
  if (event.target.closest("button")) return;
  const row = event.target.closest("tr[data-id]");
  if (row) runActivation(row.dataset.id, row.querySelector("[data-go]"));
}

function onVersionsClick(event) {
  const button = event.target.closest("button");
  if (!button) return;
  if (button.id === "scanBtn") return scanInstalled();
  if (button.id === "newVersionBtn") return openVersionModal(null);
  if (button.id === "importBtn") return pickAndImport();
  const holder = button.closest("[data-id]");
  const v = holder && findVersion(holder.dataset.id);
  if (!v) return;
  if (button.hasAttribute("data-keep")) importWebAgent(v.executable, v.label, v.port);
  else if (button.hasAttribute("data-edit")) openVersionModal(v);
  else if (button.hasAttribute("data-del")) removeVersion(v.id);
}

function onSettingsClick(event) {
  const button = event.target.closest("button");
  if (!button) return;
  if (button.id === "saveSettings") saveSettings();
  else if (button.id === "pickBrowser") pickBrowser();
}

function onKey(event) {
  if (!$("askRoot").hidden) {
    if (event.key === "Escape") {
      event.preventDefault();
      closeAsk($("askCancel").hidden);
    } else if (event.key === "Enter") {
      event.preventDefault();
      closeAsk(document.activeElement !== $("askCancel"));
    }
    return;
  }
  const modalOpen = !$("modalRoot").hidden;
  if (event.key === "Escape" && modalOpen) {
    closeModal();
  } else if (event.key === "Enter" && modalOpen && !(event.target instanceof HTMLTextAreaElement)) {
    event.preventDefault();
    $("modalSave").click();
  } else if ((event.ctrlKey || event.metaKey) && (event.key === "k" || event.key === "K")) {
    event.preventDefault();
    $("search").focus();
    $("search").select();
  }
}

function wire() {
  $("nav").addEventListener("click", (event) => {
    const button = event.target.closest("[data-view]");
    if (!button) return;
    view = button.dataset.view;
    const list = visibleEnvironments();
    renderNav(list);
    renderList(list);
    renderVersions();
    renderSettings();
  });
  $("viewToggle").addEventListener("click", (event) => {
    const button = event.target.closest("[data-layout]");
    if (!button) return;
    layout = button.dataset.layout;
    const list = visibleEnvironments();
    renderNav(list);
    renderList(list);
  });
  $("search").addEventListener("input", () => {
    query = $("search").value;
    const list = visibleEnvironments();
    renderNav(list);
    renderList(list);
  });
  $("newEnvBtn").addEventListener("click", () => openEnvironmentModal(null));
  $("refreshBtn").addEventListener("click", refresh);
  $("listWrap").addEventListener("click", onListClick);
  $("listWrap").addEventListener("dblclick", onListDoubleClick);
  $("versionsWrap").addEventListener("click", onVersionsClick);
  $("settingsWrap").addEventListener("click", onSettingsClick);
  $("modalRoot").addEventListener("click", (event) => {
    if (event.target.closest("[data-close]")) closeModal();
  });
  $("modalSave").addEventListener("click", () => {
    if (modalAction && !$("modalSave").disabled) modalAction();
  });
  $("askRoot").addEventListener("click", (event) => {
    if (event.target.closest("#askOk")) closeAsk(true);
    else if (event.target.closest("[data-ask-cancel]")) closeAsk($("askCancel").hidden);
  });
  document.addEventListener("keydown", onKey);
  wireUpdates();

  backEnd.listen("state-changed", () => { call("get_state").then(applyState, () => {}); });
  backEnd.listen("activation-step", onActivationStep);
}

async function showAppVersion() {
  try {
    const version = await backEnd.version();
    if (version) $("appVersion").textContent = "v" + version;
  } catch (e) {
    // The footer keeps its placeholder.
  }
}

async function boot() {
  const fragment = location.hash.replace(/^#/, "");
  if (["all", "favorites", "recent", "versions", "settings"].includes(fragment)) view = fragment;
  if (fragment === "grid") {
    view = "all";
    layout = "grid";
  }
  // The page's head may already have asked for it.
  const early = window.__firstState;
  try {
    const reply = await (early ? settle(early.state) : call("get_state"));
    if (reply && reply.config) {
      state = reply;
      stateLoaded = true;
    }
  } catch (e) {
    // The demo data is no one's configuration: show nothing rather than samples.
    state = emptyState();
    toast(html`Não foi possível ler a configuração: ${e.message}`, "err", 12000);
  }
  renderAll();
  performance.mark("morvane:first-state");
  if (early && early.changed) call("get_state").then(applyState, () => {});
  if (fragment === "new") openEnvironmentModal(null);
  showAppVersion();
  initUpdates();
}

wire();
boot();
