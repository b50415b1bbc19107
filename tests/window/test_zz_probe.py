from test_page import click
def test_probe(demo):
    click(demo, "#nav [data-view='versions']")
    click(demo, ".version-row[data-id='v111'] [data-edit]")
    for i in range(5):
        demo.js("toast(html`Aviso ${arguments[0]}: um texto que ocupa duas linhas na pilha do canto`, 'ok', 600000);", i)
    print("\nPROBE", demo.kind, demo.js("return [document.querySelector('#modalSave').getBoundingClientRect().toJSON(), document.querySelector('#modalRoot [data-close].btn').getBoundingClientRect().toJSON(), [...document.querySelectorAll('#toasts .toast')].map(t => t.getBoundingClientRect().toJSON())]"))
