"""The page in demo mode (WebKitGTK and Chromium): views, search, routes, dialogs, keys, helpers, escaping."""
import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from conftest import DEFAULT_SIZE, MIN_SIZE, click, text

MINUTE = 60_000
HOUR = 60 * MINUTE


def version(id, label, detected=None, managed=True, exe=None, port=None, os="windows"):
    return {"id": id, "label": label, "executable": exe or "C:\\lib\\%s\\web-agent.exe" % label, "os": os,
            "port": port, "createdAt": 0, "managed": managed, "detected": detected or label}


def environment(id, name, url, version_id=None, favorite=False, age=None, notes=""):
    """age: how long ago it was last used, in ms (None: never)."""
    return {"id": id, "name": name, "url": url, "versionId": version_id, "favorite": favorite,
            "age": age, "notes": notes, "createdAt": 0}


def reply(environments=(), versions=(), running=(), platform="windows",
          data_path="C:\\Users\\voce\\AppData\\Roaming\\Morvane\\config.json"):
    return {"config": {"schema": 1, "settings": {
        "keepLibrary": True, "downloadMissing": True, "browserPath": None, "openBrowser": True, "killOthers": True,
        "killTimeoutMs": 8000, "startTimeoutMs": 15000, "agentProcessNames": ["web-agent", "web_agent", "webagent"]},
        "versions": list(versions), "environments": list(environments)},
        "running": list(running), "dataPath": data_path, "warning": None, "platform": platform}


# Six environments, two of them favourites, two never used, for search and order.
SIX = reply(
    environments=[
        environment("a", "Delta", "http://10.0.0.4:8080/webapp/", "v24", age=5 * MINUTE),
        environment("b", "alfa", "https://alfa.example:443/webapp/", "v111", favorite=True, age=2 * HOUR),
        environment("c", "Charlie", "http://charlie.local/webapp", None, notes="contrato zulu"),
        environment("d", "Bravo", "http://bravo.local:9000/", "v111", favorite=True, age=10 * MINUTE),
        environment("e", "Echo", "http://echo.local/webapp/", "v24", age=1 * MINUTE),
        environment("f", "beta", "http://beta.example/webapp/"),
    ],
    versions=[version("v24", "1.0.24"), version("v111", "1.1.1", detected="1.1.9")])


def use(page, state):
    """Replaces the demo state and renders it; ages become last-use times."""
    page.js("""const s = arguments[0]; const now = Date.now();
        for (const e of s.config.environments) { e.lastUsedAt = e.age === null ? null : now - e.age; delete e.age; }
        state = s; renderAll();""", state)


def shown(page, element_id):
    return page.js("return !document.getElementById(arguments[0]).hidden;", element_id)


def listed_names(page):
    return page.js("return Array.from(document.querySelectorAll('#listWrap [data-id] .env-text b'))"
                   ".map((b) => b.textContent);")


def press(page, *keys):
    page.driver.switch_to.active_element.send_keys(*keys)


def toasts(page):
    return page.js("return Array.from(document.querySelectorAll('#toasts .toast'))"
                   ".map((t) => [t.className, t.textContent]);")


def search(page, value):
    page.js("const s = document.getElementById('search'); s.value = arguments[0];"
            " s.dispatchEvent(new Event('input'));", value)


# --- views ---------------------------------------------------------------------------------

@pytest.mark.parametrize("view, title, counter, section, content", [
    ("all", "Ambientes", "3 de 3 ambientes", "listWrap", "#listWrap tr[data-id]"),
    ("favorites", "Favoritos", "1 de 3 ambientes", "listWrap", "#listWrap tr[data-id='e1']"),
    ("recent", "Recentes", "2 de 3 ambientes", "listWrap", "#listWrap tr[data-id='e2']"),
    ("versions", "Versões do WebAgent", "2 versão(ões) cadastrada(s)", "versionsWrap",
     "#versionsWrap .version-row[data-id='v111'] [data-keep]"),
    ("settings", "Configurações", "preferências do aplicativo", "settingsWrap", "#settingsWrap #saveSettings"),
])
def test_every_view_renders(demo, view, title, counter, section, content):
    click(demo, "#nav [data-view='%s']" % view)
    assert text(demo, "#viewTitle") == title
    assert text(demo, "#counter") == counter
    assert demo.js("return Array.from(document.querySelectorAll('#nav .active')).map((b) => b.dataset.view)") == [view]
    for region in ("listWrap", "versionsWrap", "settingsWrap"):
        assert shown(demo, region) == (region == section), region
    environments = section == "listWrap"
    assert shown(demo, "toolbar") == environments and shown(demo, "newEnvBtn") == environments
    assert demo.js("return document.querySelector(arguments[0]) !== null", content)
    assert demo.errors() == []


def test_list_and_grid_show_the_same_environments(demo):
    rows = demo.js("return Array.from(document.querySelectorAll('#listWrap tr[data-id]')).map((r) => r.dataset.id)")
    assert rows == ["e1", "e2", "e3"]
    assert demo.js("return Array.from(document.querySelectorAll('.table th')).map((h) => h.textContent)") == \
        ["Ambiente", "Endereço", "Versão", "Ações"]
    assert text(demo, "tr[data-id='e1'] .col-url .url") == "127.0.0.1:15152"
    assert text(demo, "tr[data-id='e3'] .col-ver .badge.off") == "automática"
    click(demo, "#viewToggle [data-layout='grid']")
    cards = demo.js("return Array.from(document.querySelectorAll('#listWrap .grid .card')).map((c) => c.dataset.id)")
    assert cards == rows
    assert text(demo, ".card[data-id='e1'] .card-url") == "http://127.0.0.1:15152/webapp/"
    assert demo.js("return document.querySelector('#viewToggle .active').dataset.layout") == "grid"
    # The layout holds across views.
    click(demo, "#nav [data-view='favorites']")
    assert demo.js("return document.querySelectorAll('#listWrap .card').length") == 1


@pytest.mark.parametrize("view, query, names, counter", [
    ("all", "", ["Bravo", "alfa", "Echo", "Delta", "beta", "Charlie"], "6 de 6 ambientes"),
    ("favorites", "", ["Bravo", "alfa"], "2 de 6 ambientes"),
    ("recent", "", ["Echo", "Delta", "Bravo", "alfa"], "4 de 6 ambientes"),
    ("all", "   ", ["Bravo", "alfa", "Echo", "Delta", "beta", "Charlie"], "6 de 6 ambientes"),
    ("all", "LOCAL", ["Bravo", "Echo", "Charlie"], "3 de 6 ambientes"),
    ("all", "10.0.0", ["Delta"], "1 de 6 ambientes"),
    ("all", "1.0.2", ["Echo", "Delta"], "2 de 6 ambientes"),
    ("recent", "1.1", ["Bravo", "alfa"], "2 de 6 ambientes"),
    ("all", "zulu", [], "0 de 6 ambientes"),  # notes are not searched
    ("all", "1.1.9", [], "0 de 6 ambientes"),  # nor detected versions
], ids=["order", "favorites", "recent", "blank-search", "address-any-case", "address-part", "version-label",
        "recent-search", "not-notes", "not-detected"])
def test_search_sort_and_counter(demo, view, query, names, counter):
    use(demo, SIX)
    click(demo, "#nav [data-view='%s']" % view)
    search(demo, query)
    assert listed_names(demo) == names
    assert text(demo, "#counter") == counter


@pytest.mark.parametrize("state, view, query, bold, button", [
    (reply(), "all", "", "Cadastre seu primeiro ambiente", True),
    (reply(), "favorites", "", "Nenhum favorito ainda.", False),
    (reply(), "recent", "", "Nenhum acesso registrado.", False),
    (SIX, "all", "  nada  ", "Nada encontrado para “  nada  ”.", False),
    (SIX, "all", "<b>x</b>", "Nada encontrado para “<b>x</b>”.", False),
], ids=["all", "favorites", "recent", "search-quotes-as-typed", "search-escaped"])
def test_empty_lists(demo, state, view, query, bold, button):
    use(demo, state)
    click(demo, "#nav [data-view='%s']" % view)
    search(demo, query)
    assert text(demo, "#listWrap .empty > b") == bold
    assert demo.js("return document.querySelector('#listWrap .empty [data-new]') !== null") == button
    if not state["config"]["environments"]:
        assert text(demo, "#counter") == "0 de 0 ambientes"
    if button:
        click(demo, "#listWrap [data-new]")
        assert shown(demo, "modalRoot") and text(demo, "#modalTitle") == "Novo ambiente"


def test_counter_singular(demo):
    use(demo, reply([environment("x", "Só", "http://so/webapp/")]))
    assert text(demo, "#counter") == "1 de 1 ambiente"


@pytest.mark.parametrize("running, label, live", [
    ([], "Nenhum em execução", False),
    ([{"pid": 1, "name": "web-agent", "exe": "c:\\LIB\\1.0.24\\web-agent.exe"},
      {"pid": 2, "name": "web-agent", "exe": "c:\\LIB\\1.0.24\\web-agent.exe"}], "1.0.24", True),
    ([{"pid": 1, "name": "web-agent", "exe": "C:\\lib\\1.0.24\\web-agent.exe"},
      {"pid": 2, "name": "web-agent", "exe": "C:\\lib\\1.1.1\\web-agent.exe"}], "2 processos", True),
    ([{"pid": 1, "name": "web-agent", "exe": "/opt/other/web-agent"}], "em execução", True),
    ([{"pid": 1, "name": "web-agent"}], "em execução", True),
], ids=["none", "one-executable-twice", "two-executables", "not-in-library", "no-exe"])
def test_status_pill(demo, running, label, live):
    state = dict(SIX, running=running)
    use(demo, state)
    assert text(demo, "#statusLabel") == label
    assert demo.js("return document.getElementById('agentStatus').classList.contains('live')") == live


def test_library_view_order_badges_and_use(demo):
    use(demo, reply(
        environments=[environment("a", "A", "http://a/", "v9"), environment("b", "B", "http://b/", "v9"),
                      environment("c", "C", "http://c/", "v10")],
        versions=[version("v9", "1.1.9", port=21022), version("v10", "1.1.10"),
                  version("vx", "velha", detected="1.0.24", managed=False)],
        running=[{"pid": 7, "name": "web-agent", "exe": "c:/lib/1.1.10/web-agent.exe"}]))
    click(demo, "#nav [data-view='versions']")
    rows = demo.js("""return Array.from(document.querySelectorAll('#versionsWrap .version-row')).map((r) => [
        r.dataset.id, r.querySelector('.row-title').textContent, r.querySelector('.sub').textContent,
        !!r.querySelector('[data-keep]')]);""")
    assert rows == [
        ["v10", "v1.1.10bibliotecaem execução", "1 ambiente", False],
        ["v9", "v1.1.9biblioteca", "2 ambientes · porta 21022", False],
        ["vx", "vvelhainstalaçãobinário v1.0.24", "nenhum ambiente", True],
    ]
    assert text(demo, "tr[data-id='c'] .badge.running") == "● v1.1.10"


# --- routes --------------------------------------------------------------------------------

@pytest.mark.parametrize("fragment, view, layout, modal", [
    ("#grid", "all", "grid", False),
    ("#new", "all", "list", True),
    ("#versions", "versions", "list", False),
    ("#recent", "recent", "list", False),
    ("#nada", "all", "list", False),
])
def test_routes(demo, fragment, view, layout, modal):
    demo.load(fragment)
    assert demo.js("return [view, layout]") == [view, layout]
    assert demo.js("return document.querySelector('#nav .active').dataset.view") == view
    assert demo.js("return document.querySelectorAll('#listWrap .grid').length") == (1 if layout == "grid" else 0)
    assert shown(demo, "modalRoot") == modal
    if modal:
        assert text(demo, "#modalTitle") == "Novo ambiente"
        assert demo.js("return document.activeElement.id") == "fName"
    # The page never writes the fragment.
    assert demo.js("return location.hash") == fragment


# --- dialogs -------------------------------------------------------------------------------

def open_environment_editor(page):
    click(page, "#newEnvBtn")


def open_edit(page):
    click(page, "tr[data-id='e2'] [data-edit]")


def open_version_editor(page):
    click(page, "#nav [data-view='versions']")
    click(page, "#newVersionBtn")


def open_version_choice(page):
    click(page, "tr[data-id='e3'] [data-go]")
    page.wait("document.getElementById('modalTitle').textContent === 'Qual WebAgent usar?'", "the version choice")


def close_by_cancel(page):
    click(page, "#modalRoot .modal-foot [data-close]")


def close_by_x(page):
    click(page, "#modalRoot .icon-btn")


def close_by_backdrop(page):
    click(page, "#modalRoot .modal-backdrop")


def close_by_escape(page):
    press(page, Keys.ESCAPE)


@pytest.mark.parametrize("opener, title, focus", [
    (open_environment_editor, "Novo ambiente", "fName"),
    (open_edit, "Editar Cliente B", "fName"),
    (open_version_editor, "Cadastrar WebAgent", "vExe"),
    (open_version_choice, "Qual WebAgent usar?", None),
], ids=["new-environment", "edit-environment", "new-version", "version-choice"])
@pytest.mark.parametrize("closer", [close_by_cancel, close_by_x, close_by_backdrop, close_by_escape],
                         ids=["cancel", "x", "backdrop", "escape"])
def test_generic_modal_opens_and_closes(demo, opener, title, focus, closer):
    before = demo.js("return JSON.stringify(state)")
    opener(demo)
    assert shown(demo, "modalRoot") and text(demo, "#modalTitle") == title
    if focus:
        assert demo.js("return document.activeElement.id") == focus
    closer(demo)
    assert not shown(demo, "modalRoot")
    assert demo.js("return editingId") is None
    assert demo.js("return JSON.stringify(state)") == before
    assert demo.errors() == []


# True when a toast covers the centre of the element (toasts that have ended their slide-in).
COVERED = """
const r = document.querySelector(arguments[0]).getBoundingClientRect();
const x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
return [...document.querySelectorAll('#toasts .toast')].some((t) => {
  const b = t.getBoundingClientRect();
  return b.left <= x && x <= b.right && b.top <= y && y <= b.bottom;
});
"""


@pytest.mark.parametrize("button, closes_with", [
    ("#modalSave", "Versão 1.1.1 salva."),
    ("#modalRoot .modal-foot [data-close]", None),
], ids=["save", "cancel"])
def test_toasts_over_a_dialog_let_its_buttons_take_the_click(demo, button, closes_with):
    """A toast cannot be closed, so the stack over a dialog's foot passes a real click through."""
    demo.resize(900, 680)  # the stack spans both buttons of the foot
    click(demo, "#nav [data-view='versions']")
    click(demo, ".version-row[data-id='v111'] [data-edit]")
    for i in range(12):  # bounded: a few toasts reach the foot at the default size
        if demo.js(COVERED, button):
            break
        demo.js("toast(html`Aviso ${arguments[0]}: um texto longo o bastante para ocupar toda a largura da pilha de avisos`, 'ok', 600000);", i)
        demo.wait("document.getAnimations().every((a) => a.playState !== 'running'"
                  " || a.effect.getTiming().iterations === Infinity)", "the toast to slide in")
    assert demo.js(COVERED, button), "no toast covers " + button
    ActionChains(demo.driver).move_to_element(demo.driver.find_element("css selector", button)).click().perform()
    demo.wait(lambda: not shown(demo, "modalRoot"), "the dialog to close")
    assert [t[1] for t in toasts(demo) if not t[1].startswith("Aviso")] == ([closes_with] if closes_with else [])


def answer_ok(page):
    click(page, "#askOk")


def answer_enter(page):
    press(page, Keys.ENTER)


def answer_cancel(page):
    click(page, "#askCancel")


def answer_backdrop(page):
    click(page, "#askRoot .modal-backdrop")


def answer_escape(page):
    press(page, Keys.ESCAPE)


def answer_enter_on_cancel(page):
    page.js("document.getElementById('askCancel').focus();")
    press(page, Keys.ENTER)


@pytest.mark.parametrize("answer, removed", [
    (answer_ok, True), (answer_enter_on_cancel, False), (answer_cancel, False), (answer_backdrop, False),
    (answer_escape, False),
], ids=["ok", "enter-on-cancel", "cancel", "backdrop", "escape"])
def test_removal_question(demo, answer, removed):
    click(demo, "tr[data-id='e2'] [data-del]")
    assert shown(demo, "askRoot")
    assert text(demo, "#askTitle") == "Excluir ambiente"
    assert text(demo, "#askBody") == "Excluir o ambiente “Cliente B”?"
    assert text(demo, "#askOk") == "Excluir"
    assert demo.js("return [document.getElementById('askOk').className, document.activeElement.id]") == \
        ["btn btn-danger", "askCancel"]
    answer(demo)
    assert not shown(demo, "askRoot")
    ids = demo.js("return state.config.environments.map((e) => e.id)")
    assert ("e2" not in ids) == removed
    assert [t[1] for t in toasts(demo)] == (["Ambiente “Cliente B” excluído."] if removed else [])


@pytest.mark.parametrize("answer", [answer_ok, answer_enter, answer_backdrop, answer_escape],
                         ids=["ok", "enter", "backdrop", "escape"])
def test_notice_resolves_however_closed(demo, answer):
    demo.js("window.__closed = 'waiting'; alertDialog({title: 'Aviso', message: 'linha 1\\nlinha 2'})"
            ".then((v) => { window.__closed = v === undefined ? 'closed' : v; });")
    assert shown(demo, "askRoot") and not shown(demo, "askCancel")
    assert text(demo, "#askBody") == "linha 1\nlinha 2"
    assert demo.js("return document.activeElement.id") == "askOk"
    answer(demo)
    demo.wait("window.__closed === 'closed'", "the notice to resolve")


def test_new_question_answers_the_waiting_one_with_no(demo):
    demo.js("window.__first = 'waiting'; askDialog({title: 'Primeira'}).then((v) => { window.__first = v; });"
            "alertDialog({title: 'Segunda', message: 'aviso'});")
    demo.wait("window.__first === false", "the first question to be answered with no")
    assert text(demo, "#askTitle") == "Segunda"


def test_version_removal_counts_its_users(demo):
    use(demo, reply([environment("a", "A", "http://a/", "v24"), environment("b", "B", "http://b/", "v24")],
                    [version("v24", "1.0.24"), version("v9", "1.1.9")]))
    click(demo, "#nav [data-view='versions']")
    click(demo, ".version-row[data-id='v24'] [data-del]")
    assert text(demo, "#askBody") == "A versão 1.0.24 é usada por 2 ambiente(s). Eles ficarão sem versão. Continuar?"
    answer_ok(demo)
    assert demo.js("return state.config.environments.map((e) => e.versionId)") == [None, None]
    click(demo, ".version-row[data-id='v9'] [data-del]")
    assert text(demo, "#askBody") == "Excluir a versão 1.1.9? A pasta do WebAgent não será apagada."
    answer_escape(demo)
    assert demo.js("return state.config.versions.map((v) => v.id)") == ["v9"]


# --- keyboard ------------------------------------------------------------------------------

def ctrl_k(page, letter="k"):
    ActionChains(page.driver).key_down(Keys.CONTROL).send_keys(letter).key_up(Keys.CONTROL).perform()


@pytest.mark.parametrize("letter", ["k", "K"])
def test_ctrl_k_focuses_the_search(demo, letter):
    search(demo, "cliente")
    ctrl_k(demo, letter)
    assert demo.js("const s = document.getElementById('search');"
                   " return [document.activeElement === s, s.selectionStart, s.selectionEnd]") == [True, 0, 7]
    # Also over the open editor, which stays open.
    open_environment_editor(demo)
    ctrl_k(demo, letter)
    assert demo.js("return document.activeElement.id") == "search" and shown(demo, "modalRoot")


def test_enter_saves_the_editor_but_not_from_the_notes(demo):
    open_environment_editor(demo)
    demo.js("document.getElementById('fName').value = 'Novo'; document.getElementById('fUrl').value = 'http://n/';")
    demo.js("document.getElementById('fNotes').focus();")
    press(demo, Keys.ENTER)
    assert shown(demo, "modalRoot")
    assert demo.js("return document.getElementById('fNotes').value") == "\n"
    demo.js("document.getElementById('fUrl').focus();")
    press(demo, Keys.ENTER)
    assert not shown(demo, "modalRoot")
    saved = demo.js("return state.config.environments.find((e) => e.name === 'Novo')")
    assert saved["url"] == "http://n/" and saved["notes"] == "\n" and saved["id"].startswith("demo-")
    assert saved["lastUsedAt"] is None
    assert toasts(demo)[-1] == ["toast ok", "Ambiente “Novo” salvo."]


def test_the_ask_popup_takes_every_key(demo):
    open_environment_editor(demo)
    before = demo.js("return document.activeElement.id")
    demo.js("askDialog({title: 'Pergunta'});")
    press(demo, Keys.ESCAPE)
    assert not shown(demo, "askRoot") and shown(demo, "modalRoot")
    # The focus goes back where it was, not to the hidden button, so the next key reaches the editor.
    assert demo.js("return document.activeElement.id") == before and before
    press(demo, Keys.ESCAPE)
    assert not shown(demo, "modalRoot")


# --- flows in demo mode --------------------------------------------------------------------

def test_activation_without_version_asks_and_retries(demo):
    open_version_choice(demo)
    assert text(demo, "#modalBody .lead") == \
        "Não consegui escolher o WebAgent sozinho: o WebApp não informou a versão de WebAgent."
    assert demo.js("return Array.from(document.querySelectorAll('input[name=chooseVer]'))"
                   ".map((r) => [r.value, r.checked])") == [["v1024", False], ["v111", True]]
    assert text(demo, "#modalSave") == "Salvar e acessar"
    click(demo, "#modalSave")
    demo.wait("document.getElementById('modalRoot').hidden && document.getElementById('loading').hidden",
              "the activation to end")
    assert demo.js("return state.config.environments.find((e) => e.id === 'e3').versionId") == "v111"
    assert toasts(demo)[-1] == ["toast ok", "Cliente C · WebAgent v1.1.1 (PID 1234) · porta 21021"]


@pytest.mark.parametrize("state, suggested, checked", [
    (reply([environment("x", "X", "http://x/")], [version("v1", "1.0.24"), version("v2", "1.1.1")]), "v2", "v2"),
    (reply([environment("x", "X", "http://x/")], [version("v1", "1.0.24"), version("v2", "1.1.1")]), None, "v1"),
    (reply([environment("x", "X", "http://x/")], [version("v1", "1.0.24"), version("m", "2.0.0", os="macos")]),
     "m", None),
    (reply([environment("x", "X", "http://x/")], [version("m", "2.0.0", os="macos")]), None, None),
], ids=["suggested", "first-candidate", "suggestion-not-a-candidate", "no-candidates"])
def test_version_choice_candidates(demo, state, suggested, checked):
    use(demo, state)
    demo.js("openChooseVersionModal(state.config.environments[0], 'motivo', arguments[0]);", suggested)
    radios = demo.js("return Array.from(document.querySelectorAll('input[name=chooseVer]')).map((r) => r.value)")
    assert "m" not in radios
    assert demo.js("const r = document.querySelector('input[name=chooseVer]:checked'); return r && r.value") == checked
    if not radios:
        assert text(demo, "#modalBody .empty > b") == "Nenhuma versão na biblioteca"
    if checked is None:
        click(demo, "#modalSave")
        assert shown(demo, "modalRoot")
        assert toasts(demo)[-1] == ["toast warn", "Selecione uma versão ou importe uma."]


def test_settings_save_reads_the_form(demo):
    click(demo, "#nav [data-view='settings']")
    demo.js("""document.getElementById('setNames').value = ' a, ,b ';
        document.getElementById('setKillTimeout').value = '';
        document.getElementById('setBrowser').value = '   ';
        document.getElementById('setKill').checked = false;""")
    click(demo, "#saveSettings")
    assert demo.js("return state.config.settings") == {
        "keepLibrary": True, "downloadMissing": True, "browserPath": None, "openBrowser": True, "killOthers": False,
        "killTimeoutMs": 8000, "startTimeoutMs": 15000, "agentProcessNames": ["a", "b"]}
    assert toasts(demo)[-1] == ["toast ok", "Preferências salvas."]
    assert demo.js("return document.getElementById('setNames').value") == "a, b"


def test_demo_imports_are_for_the_app(demo):
    click(demo, "#nav [data-view='versions']")
    for button in ("#importBtn", "#scanBtn"):
        click(demo, button)
    assert toasts(demo) == [["toast warn", "Disponível no aplicativo."]] * 2
    assert not shown(demo, "loading")


def test_load_warning_is_shown_once(demo):
    for _ in range(3):
        demo.js("applyState(Object.assign(JSON.parse(JSON.stringify(state)), {warning: 'config.json ilegível'}));")
    assert toasts(demo) == [["toast warn", "config.json ilegível"]]
    assert demo.js("return state.warning") is None


# --- helpers and escaping ------------------------------------------------------------------

NOW = 1_800_000_000_000
HELPER_CASES = [
    ("relativeTime", [None], "nunca acessado"),
    ("relativeTime", [0], "nunca acessado"),
    ("relativeTime", [NOW - 29_000, NOW], "agora"),
    ("relativeTime", [NOW - 30_000, NOW], "há 1 min"),
    ("relativeTime", [NOW - (59 * 60 + 29) * 1000, NOW], "há 59 min"),
    ("relativeTime", [NOW - (59 * 60 + 30) * 1000, NOW], "há 1 h"),
    ("relativeTime", [NOW - (23 * 60 + 30) * 60_000, NOW], "ontem"),
    ("relativeTime", [NOW - 36 * 3_600_000, NOW], "há 2 dias"),
    ("relativeTime", [NOW + 3_600_000, NOW], "agora"),
    ("shortPath", [""], ""),
    ("shortPath", ["C:\\Morvane"], "C:\\Morvane"),
    ("shortPath", ["C:\\Users\\voce\\AppData\\Roaming\\Morvane\\config.json"], "…\\Morvane\\config.json"),
    ("shortPath", ["/home/voce/.local/share/morvane/config.json"], "…/morvane/config.json"),
    ("shortUrl", ["https://erp.example:8443/webapp/"], "erp.example:8443"),
    ("shortUrl", ["http://10.0.0.1/webapp"], "10.0.0.1"),
    ("shortUrl", ["HTTPS://erp.example/webapp/"], "HTTPS://erp.example"),
    ("shortUrl", ["http://x/webapp/outra"], "x/webapp/outra"),
    ("libraryPath", ["config.json"], "webagent"),
    ("libraryPath", ["C:\\Users\\voce\\Morvane\\config.json"], "C:\\Users\\voce\\Morvane\\webagent"),
    ("libraryPath", ["/home/voce/morvane/config.json"], "/home/voce/morvane/webagent"),
    ("libraryPath", ["/config.json"], "webagent"),
    ("initials", ["cliente abc  def"], "CA"),
    ("initials", ["  ana  "], "A"),
    ("initials", [""], "?"),
    ("initials", ["   "], "?"),
    ("esc", ["<a href=\"x\">'&'</a>"], "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;"),
    ("esc", [None], ""),
    ("esc", [0], "0"),
]


def test_helpers(demo):
    got = demo.js("const helpers = {relativeTime, shortPath, shortUrl, libraryPath, initials, esc};"
                  " return arguments[0].map(([name, args]) => helpers[name](...args));",
                  [[name, args] for name, args, _ in HELPER_CASES])
    assert [(name, args, value) for (name, args, _), value in zip(HELPER_CASES, got)] == HELPER_CASES


HOSTILE = "<img src=x onerror=\"window.__ran=1\">"


def test_hostile_name_is_text_everywhere(demo):
    use(demo, reply([environment("h", HOSTILE, "http://h/\"><img src=x onerror=window.__ran=2>", "v1",
                                 notes=HOSTILE)],
                    [version("v1", HOSTILE, detected="1.0.0", exe="C:\\<img src=x>\\web-agent.exe", managed=False)]))
    assert listed_names(demo) == [HOSTILE]
    click(demo, "#viewToggle [data-layout='grid']")
    assert listed_names(demo) == [HOSTILE]
    click(demo, "#nav [data-view='versions']")
    click(demo, "#nav [data-view='settings']")
    demo.js("openChooseVersionModal(state.config.environments[0], arguments[0], null);", HOSTILE)
    assert text(demo, "#modalBody .lead") == HOSTILE
    click(demo, "#modalRoot [data-close]")
    click(demo, "#nav [data-view='all']")
    click(demo, "[data-edit]")
    assert demo.js("return [document.getElementById('fName').value, document.getElementById('fNotes').value]") == [HOSTILE, HOSTILE]
    click(demo, "#modalSave")
    click(demo, "[data-del]")
    assert text(demo, "#askBody") == "Excluir o ambiente “%s”?" % HOSTILE
    answer_ok(demo)
    assert toasts(demo)[-1][1] == "Ambiente “%s” excluído." % HOSTILE
    assert demo.js("return document.querySelectorAll('body img').length") == 0
    assert demo.js("return window.__ran") is None
    assert demo.errors() == []


# --- screenshots and accessibility ---------------------------------------------------------

SCREENS = [
    ("all-list", lambda p: None),
    ("all-grid", lambda p: click(p, "#viewToggle [data-layout='grid']")),
    ("favorites", lambda p: click(p, "#nav [data-view='favorites']")),
    ("recent-empty", lambda p: (use(p, reply()), click(p, "#nav [data-view='recent']"))),
    ("search-empty", lambda p: search(p, "nada")),
    ("versions", lambda p: click(p, "#nav [data-view='versions']")),
    ("versions-empty", lambda p: (use(p, reply()), click(p, "#nav [data-view='versions']"))),
    ("settings", lambda p: click(p, "#nav [data-view='settings']")),
    ("environment-editor", lambda p: click(p, "tr[data-id='e1'] [data-edit]")),
    ("version-editor", lambda p: (click(p, "#nav [data-view='versions']"),
                                  click(p, ".version-row[data-id='v111'] [data-edit]"))),
    ("version-choice", open_version_choice),
    ("ask", lambda p: click(p, "tr[data-id='e1'] [data-del]")),
    ("notice", lambda p: p.js("alertDialog({title: 'Não foi possível abrir Cliente A', message:"
                              " 'já existe uma troca em andamento; aguarde ela terminar'});")),
    ("loading", lambda p: p.js("showLoading('Lendo o WebApp para descobrir o WebAgent…');"
                               " toast(html`Cliente A · WebAgent v1.1.1 (PID 1234) · porta 21021`);")),
]


@pytest.mark.parametrize("size", [DEFAULT_SIZE, MIN_SIZE], ids=["default", "minimum"])
def test_screens(demo, size):
    """Every view and dialog, pictured at both sizes, with nothing refused and nothing axe-core objects to."""
    findings = {}
    for name, show in SCREENS:
        demo.load()
        demo.resize(*size)
        show(demo)
        demo.js("document.activeElement && document.activeElement.blur && document.activeElement.blur();")
        assert demo.js("return [document.documentElement.scrollWidth <= innerWidth,"
                       " document.documentElement.scrollHeight <= innerHeight]") == [True, True], name
        found = demo.settled_screenshot("page-" + name)
        if found:
            findings[name] = found
        assert demo.errors() == [], name
    assert findings == {}


# --- with a bridge of the test's own (Chromium, whose driver can run a script before the page's) ---

FAKE_HOST = """
window.__fake = {calls: [], failures: {get_state: {message: 'estado interno travado'}}, reply: null};
window.__HOST__ = {
  core: {invoke: (cmd, args) => {
    __fake.calls.push([cmd, args]);
    if (cmd in __fake.failures) return Promise.reject(__fake.failures[cmd]);
    return Promise.resolve(JSON.parse(JSON.stringify(__fake.reply)));
  }},
  event: {listen: () => Promise.resolve(() => {})},
  app: {getVersion: () => Promise.resolve('0.4.6')},
};
"""


def cdp(page, cmd, params):
    page.driver.command_executor._commands["executeCdpCommand"] = ("POST", "/session/$sessionId/goog/cdp/execute")
    return page.driver.execute("executeCdpCommand", {"cmd": cmd, "params": params})["value"]


@pytest.fixture
def bridged(demo):
    if demo.kind != "chromium":
        pytest.skip("a script before the page's needs Chromium's driver")
    added = cdp(demo, "Page.addScriptToEvaluateOnNewDocument", {"source": FAKE_HOST})
    try:
        demo.load()
        yield demo
    finally:
        cdp(demo, "Page.removeScriptToEvaluateOnNewDocument", {"identifier": added["identifier"]})


def test_failed_first_read_shows_the_error_and_no_samples(bridged):
    p = bridged
    assert toasts(p) == [["toast err", "Não foi possível ler a configuração: estado interno travado"]]
    assert text(p, "#listWrap .empty > b") == "Cadastre seu primeiro ambiente"
    assert text(p, "#counter") == "0 de 0 ambientes"
    assert text(p, "#dataPath") == "—"
    assert text(p, "#appVersion") == "v0.4.6"
    click(p, "#nav [data-view='settings']")
    # Nothing was read, so nothing may be saved over the stored settings.
    assert p.js("return document.getElementById('saveSettings').disabled") is True

    # Once a read succeeds the page is the back end's; its load warning is told once.
    p.js("delete __fake.failures.get_state; __fake.reply = arguments[0];", dict(SIX, warning="config.json ilegível"))
    for _ in range(3):
        click(p, "#refreshBtn")
        p.wait("document.getElementById('dataPath').textContent !== '—'", "the state to arrive")
    assert p.js("return document.getElementById('saveSettings').disabled") is False
    assert [t for t in toasts(p) if t[0] == "toast warn"] == [["toast warn", "config.json ilegível"]]

    # A failed refresh says why and keeps what the page holds.
    p.js("__fake.failures.get_state = 'estado interno travado';")
    click(p, "#refreshBtn")
    p.wait("document.querySelectorAll('#toasts .toast.err').length === 2", "the refresh error")
    assert toasts(p)[-1] == ["toast err", "estado interno travado"]
    assert p.js("return document.querySelectorAll('#listWrap [data-id]').length") == 6
    assert p.errors() == []


@pytest.mark.parametrize("failure, error", [
    ("'texto do shell'", {"message": "texto do shell", "code": None, "suggested": None}),
    ("{message: 'm', code: 'needs_version', suggested: 'v1'}", {"message": "m", "code": "needs_version",
                                                                 "suggested": "v1"}),
    ("{code: 'needs_version'}", {"message": "erro inesperado", "code": "needs_version", "suggested": None}),
    ("{message: ''}", {"message": "erro inesperado", "code": None, "suggested": None}),
    ("null", {"message": "erro inesperado", "code": None, "suggested": None}),
    ("42", {"message": "erro inesperado", "code": None, "suggested": None}),
], ids=["text", "command-error", "no-message", "empty-message", "null", "number"])
def test_call_has_one_error_form(bridged, failure, error):
    got = bridged.js_async("const done = arguments[0]; __fake.failures.x = " + failure + ";"
                           " call('x').then(() => done('resolved'), (e) => done(e));")
    assert got == error


def test_flows_send_their_commands(bridged):
    """What the page sends for each action, with the arguments as the back end reads them."""
    p = bridged
    p.js("delete __fake.failures.get_state; __fake.reply = arguments[0]; __fake.calls = [];", SIX)
    click(p, "#refreshBtn")
    p.wait("document.querySelectorAll('#listWrap [data-id]').length === 6", "the state")
    click(p, "tr[data-id='a'] [data-fav]")
    click(p, "tr[data-id='a'] [data-edit]")
    p.js("document.getElementById('fVersion').value = ''; document.getElementById('fName').value = ' Delta 2 ';")
    click(p, "#modalSave")
    p.wait("document.getElementById('modalRoot').hidden", "the editor to close")
    click(p, "#nav [data-view='versions']")
    click(p, "#newVersionBtn")
    p.js("document.getElementById('vExe').value = '/opt/wa/web-agent'; document.getElementById('vPort').value = '0';"
         " document.getElementById('vKeep').checked = false; document.getElementById('vLabel').value = '2.0.0';")
    click(p, "#modalSave")
    p.wait("document.getElementById('modalRoot').hidden", "the version editor to close")
    calls = p.js("return __fake.calls")
    assert calls == [
        ["get_state", {}],
        ["toggle_favorite", {"id": "a"}],
        ["save_environment", {"payload": {"id": "a", "name": " Delta 2 ", "url": "http://10.0.0.4:8080/webapp/",
                                          "versionId": None, "favorite": False, "notes": ""}}],
        ["save_version", {"payload": {"id": None, "label": "2.0.0", "executable": "/opt/wa/web-agent", "port": 0}}],
    ]
