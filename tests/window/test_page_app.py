"""The page against the real program: editors, the library import and the settings, stored for real."""
import json
import os
import shutil


def stored(page):
    with open(os.path.join(page.home, "config.json"), encoding="utf-8") as f:
        return json.load(f)


def click(page, selector):
    page.js("document.querySelector(arguments[0]).click();", selector)


def fill(page, values):
    """Sets form fields by id as typed, with the events a user's typing sends."""
    page.js("""for (const [id, value] of Object.entries(arguments[0])) {
        const e = document.getElementById(id);
        if (e.type === 'checkbox') e.checked = value; else e.value = value;
        e.dispatchEvent(new Event('input', {bubbles: true}));
    }""", values)


def last_toast(page, what="a toast"):
    return page.wait(lambda: page.js("""const t = document.querySelector('#toasts .toast:last-child');
        return t && [t.className, t.textContent];"""), what)


def agent_folder(root, version, build_dir):
    """A WebAgent as its package leaves it: the executable with its package.json."""
    folder = os.path.join(root, "web-agent-" + version)
    os.makedirs(folder)
    shutil.copy(os.path.join(build_dir, "bin", "web-agent"), os.path.join(folder, "web-agent"))
    with open(os.path.join(folder, "package.json"), "w") as f:
        json.dump({"name": "web-agent", "version": version}, f)
    return folder


def test_environment_editor_stores_and_reports_errors(launch):
    p = launch()
    p.wait("document.getElementById('dataPath').title !== ''", "the first state")
    click(p, "#newEnvBtn")
    # The back end checks the address; its message reaches the page and the editor keeps the input.
    fill(p, {"fName": "Cliente Real", "fUrl": "ftp://nada", "fNotes": "<b>nota</b>"})
    click(p, "#modalSave")
    kind, message = last_toast(p, "the refusal")
    assert kind == "toast err" and message, message
    assert not p.js("return document.getElementById('modalRoot').hidden")
    assert p.js("return document.getElementById('fName').value") == "Cliente Real"

    fill(p, {"fUrl": "  http://127.0.0.1:9/webapp/  ", "fFav": True})
    click(p, "#modalSave")
    p.wait("document.getElementById('modalRoot').hidden", "the editor to close")
    assert last_toast(p) == ["toast ok", "Ambiente “Cliente Real” salvo."]
    [env] = stored(p)["environments"]
    assert (env["name"], env["url"], env["favorite"], env["notes"]) == \
        ("Cliente Real", "http://127.0.0.1:9/webapp/", True, "<b>nota</b>")
    assert p.js("return Array.from(document.querySelectorAll('#listWrap [data-id] .env-text b'))"
                ".map((b) => b.textContent)") == ["Cliente Real"]
    assert p.js("return document.getElementById('counter').textContent") == "1 de 1 ambiente"

    # The star goes through the back end too.
    click(p, "#listWrap [data-fav]")
    p.wait("!document.querySelector('#listWrap .star').classList.contains('on')", "the star to go off")
    assert stored(p)["environments"][0]["favorite"] is False
    assert p.errors() == []


def test_import_through_the_library_view(launch, build_dir, tmp_path):
    folder = agent_folder(str(tmp_path), "1.1.0", build_dir)
    p = launch()
    p.wait("document.getElementById('dataPath').title !== ''", "the first state")
    click(p, "#nav [data-view='versions']")
    click(p, "#newVersionBtn")
    assert p.js("return document.getElementById('vKeep').checked")
    fill(p, {"vExe": os.path.join(folder, "web-agent")})
    click(p, "#modalSave")
    assert last_toast(p, "the import") == ["toast ok", "WebAgent v1.1.0 guardado na biblioteca."]
    p.wait("document.getElementById('modalRoot').hidden && document.getElementById('loading').hidden",
           "the editor and the overlay to close")
    [version] = stored(p)["versions"]
    library = os.path.join(p.home, "webagent")
    assert version["managed"] is True and version["executable"].startswith(library + os.sep)
    assert p.js("return document.querySelector('#versionsWrap .version-row .row-title').textContent") == \
        "v1.1.0biblioteca"
    assert p.js("return document.getElementById('counter').textContent") == "1 versão(ões) cadastrada(s)"

    # The same folder again is the same library entry.
    click(p, "#newVersionBtn")
    fill(p, {"vExe": os.path.join(folder, "web-agent")})
    click(p, "#modalSave")
    p.wait("document.querySelectorAll('#toasts .toast').length === 2", "the second import")
    assert last_toast(p) == ["toast ok", "WebAgent v1.1.0 já estava na biblioteca."]
    assert len(stored(p)["versions"]) == 1
    assert p.errors() == []


def test_settings_save_and_a_state_change_rebuilds_the_form(launch):
    p = launch()
    p.wait("document.getElementById('dataPath').title !== ''", "the first state")
    click(p, "#nav [data-view='settings']")
    assert p.js("return document.getElementById('saveSettings').disabled") is False
    fill(p, {"setNames": " agente-a , ,agente-b ", "setKillTimeout": "9500", "setOpen": False, "setBrowser": " "})
    click(p, "#saveSettings")
    assert last_toast(p) == ["toast ok", "Preferências salvas."]
    settings = stored(p)["settings"]
    assert (settings["agentProcessNames"], settings["killTimeoutMs"], settings["openBrowser"],
            settings["browserPath"], settings["startTimeoutMs"]) == (["agente-a", "agente-b"], 9500, False, None, 15000)

    # Unsaved edits go when the back end says its state changed.
    fill(p, {"setNames": "nao-salvo", "setKill": False})
    p.js("window.__HOST_DELIVER__('state-changed', null);")
    p.wait("document.getElementById('setNames').value === 'agente-a, agente-b'", "the form to be rebuilt")
    assert p.js("return document.getElementById('setKill').checked") is True

    # A refused value keeps the stored settings and says why.
    fill(p, {"setKillTimeout": "-5"})
    click(p, "#saveSettings")
    p.wait("document.querySelectorAll('#toasts .toast.err').length === 1", "the error toast")
    assert stored(p)["settings"]["killTimeoutMs"] == 9500
    assert p.errors() == []
