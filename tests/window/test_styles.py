"""The style sheet: embedded fonts, the responsive bands, the hidden rule and the dialogs' margins."""
import pytest

from conftest import DEFAULT_SIZE, MIN_SIZE

FONTS = """
const done = arguments[0];
const wanted = ['400 14px "Instrument Sans"', '600 14px "Instrument Sans"', '700 14px "Instrument Sans"',
                '400 12px "Fira Code"', '600 12px "Fira Code"'];
Promise.all(wanted.map((f) => document.fonts.load(f))).then((loaded) => done({
  faces: loaded.map((faces) => faces.map((f) => [f.family.replace(/"/g, ''), f.weight, f.status])),
  all: [...document.fonts].map((f) => [f.family.replace(/"/g, ''), f.weight, f.status]),
  body: getComputedStyle(document.body).fontFamily,
  mono: getComputedStyle(document.getElementById('dataPath')).fontFamily,
  synthesis: getComputedStyle(document.documentElement).fontSynthesis || 'unsupported',
}), (e) => done({error: String(e)}));
"""


def test_page_uses_the_embedded_fonts(page):
    r = page.js_async(FONTS)
    assert "error" not in r, r
    # Each weight resolves to one face of the family the sheet declares, and that face loaded:
    # 600 is drawn with the bold file, Fira Code's variable face covers its whole range.
    expected = [("Instrument Sans", "400"), ("Instrument Sans", "600 700"), ("Instrument Sans", "600 700"),
                ("Fira Code", "300 700"), ("Fira Code", "300 700")]
    for faces, (family, weight) in zip(r["faces"], expected):
        assert [(f[0], f[1], f[2]) for f in faces] == [(family, weight, "loaded")], r["faces"]
    assert not [f for f in r["all"] if f[2] == "error"], r["all"]
    assert r["body"].startswith('"Instrument Sans"') or r["body"].startswith("Instrument Sans"), r["body"]
    assert "Fira Code" in r["mono"].split(",")[0], r["mono"]
    assert r["synthesis"] in ("none", "unsupported"), r["synthesis"]
    assert page.errors() == []


LAYOUT = """
const q = (s) => document.querySelector(s);
const shown = (el) => !!el && getComputedStyle(el).display !== 'none' && el.getClientRects().length > 0;
const box = (el) => el ? el.getBoundingClientRect().toJSON() : null;
const row = q('#listWrap tbody tr');
return {
  sidebar: q('.sidebar').getBoundingClientRect().width,
  brandText: shown(q('.brand-text')),
  navLabel: shown(q('.nav-item .label')),
  foot: shown(q('.sidebar-foot')),
  headerCells: [...document.querySelectorAll('#listWrap thead th')].filter(shown).length,
  urlCell: shown(row && row.querySelector('td.col-url')),
  urlInline: shown(row && row.querySelector('.url-inline')),
  rowDisplay: row ? getComputedStyle(row).display : null,
  go: box(row && row.querySelector('[data-go]')),
  actions: box(row && row.querySelector('.row-actions')),
  search: q('.search').getBoundingClientRect().width,
  titleCut: q('#viewTitle').scrollWidth > q('#viewTitle').clientWidth,
  counterCut: q('#counter').scrollWidth > q('#counter').clientWidth,
  overflow: [document.documentElement.scrollWidth - innerWidth, document.documentElement.scrollHeight - innerHeight],
};
"""

# (viewport, what the bands make of the list view of the demo data)
BANDS = [
    ((1080, 680), dict(sidebar=208, brandText=True, navLabel=True, foot=True, headerCells=4, urlCell=True,
                       urlInline=False, rowDisplay="table-row")),
    ((1180, 680), dict(sidebar=236, headerCells=4, urlInline=False)),
    ((900, 680), dict(sidebar=64, brandText=False, navLabel=False, foot=False, headerCells=3, urlCell=False,
                      urlInline=True)),
    ((720, 680), dict(sidebar=64, headerCells=0, urlCell=True, urlInline=False, rowDisplay="grid")),
    ((1080, 560), dict(sidebar=208, foot=False)),
    (MIN_SIZE, dict(sidebar=64, foot=False, headerCells=0, rowDisplay="grid")),
]


@pytest.mark.parametrize("size, expected", BANDS, ids=["%dx%d" % b[0] for b in BANDS])
def test_responsive_bands(demo, size, expected):
    demo.resize(*size)
    demo.wait("document.querySelector('#listWrap tbody tr') !== null", "the environment table")
    got = demo.js(LAYOUT)
    assert {k: got[k] for k in expected} == expected
    assert got["overflow"][0] <= 0 and got["overflow"][1] <= 0, got["overflow"]
    if got["rowDisplay"] == "grid":  # cards: "Acessar" sits at the right end of its actions
        assert abs(got["go"]["right"] - got["actions"]["right"]) <= 1, got
    demo.screenshot("list")


def test_minimum_width_shrinks_the_search_and_cuts_the_title(demo):
    demo.resize(720, 480)
    wide = demo.js(LAYOUT)
    demo.js("document.getElementById('viewTitle').textContent = 'Ambientes favoritos de todos os clientes';"
            "document.getElementById('counter').textContent = '1234 de 5678 ambientes cadastrados nesta máquina e nas outras';")
    demo.resize(*MIN_SIZE)
    narrow = demo.js(LAYOUT)
    assert narrow["search"] < wide["search"]
    assert narrow["search"] > 0
    assert narrow["titleCut"] and narrow["counterCut"], narrow
    assert narrow["overflow"][0] <= 0, narrow


@pytest.mark.parametrize("selector", ["#loading", "#modalRoot", "#askRoot", "#listWrap", ".toolbar"])
def test_hidden_attribute_wins_over_layout_rules(page, selector):
    display = page.js("""const el = document.querySelector(arguments[0]);
        const was = el.hidden;
        el.hidden = false; const open = getComputedStyle(el).display;
        el.hidden = true; const closed = getComputedStyle(el).display;
        el.hidden = was;
        return [open, closed];""", selector)
    assert display[0] != "none" and display[1] == "none", display


@pytest.mark.parametrize("size, margin", [(DEFAULT_SIZE, None), ((700, 600), 12), (MIN_SIZE, 12)],
                         ids=["default", "narrow", "minimum"])
def test_dialog_fits_the_window(page, size, margin):
    page.resize(*size)
    box = page.js("""const root = document.getElementById('askRoot');
        root.hidden = false;
        document.getElementById('askBody').textContent = 'primeira linha\\nsegunda linha';
        const r = root.querySelector('.modal').getBoundingClientRect();
        const lines = document.getElementById('askBody').getClientRects().length &&
            Math.round(document.getElementById('askBody').getBoundingClientRect().height /
                       parseFloat(getComputedStyle(document.getElementById('askBody')).lineHeight));
        root.hidden = true;
        return {left: r.left, right: innerWidth - r.right, top: r.top, bottom: innerHeight - r.bottom,
                width: r.width, lines: lines};""")
    if margin is None:
        assert box["width"] == 440, box
    else:
        assert abs(box["left"] - margin) <= 1 and abs(box["right"] - margin) <= 1, box
    assert box["top"] >= 0 and box["bottom"] >= 0, box
    assert box["lines"] >= 2, box  # the message keeps its line break


# Findings on colours the design fixes: muted grey text on the raised panel of the "off" badge.
KEPT_FINDINGS = {("color-contrast", ".off.badge")}


def kept(violation):
    return all(any(violation["id"] == rule and node.endswith(tail) for rule, tail in KEPT_FINDINGS)
               for node in violation["nodes"])


def test_axe_finds_nothing_on_the_list_view(demo):
    violations = [v for v in demo.axe() if not kept(v)]
    assert violations == [], violations


CUT = """
const long = arguments[1];
const el = document.querySelector(arguments[0]);
el.textContent = long;
const style = getComputedStyle(el);
return {cut: el.scrollWidth > el.clientWidth, lines: Math.round(el.getBoundingClientRect().height /
        parseFloat(style.lineHeight || '0') || 0), wraps: style.whiteSpace !== 'nowrap'};
"""


@pytest.mark.parametrize("fragment, selector, cut", [
    ("", "#listWrap tbody tr .env-text b", True),
    ("", "#listWrap tbody tr td.col-url .url", True),
    ("#grid", "#listWrap .card .card-url", False),
], ids=["table-name", "table-address", "grid-address"])
def test_long_texts_are_cut_in_rows_and_wrap_in_cards(demo, fragment, selector, cut):
    demo.load(fragment)
    long = "https://cliente-com-um-nome-muito-comprido.exemplo.com.br:8443/" + "x" * 120 + "/webapp/"
    r = demo.js(CUT, selector, long)
    if cut:
        assert r["cut"] and not r["wraps"] and r["lines"] <= 1, r
    else:
        assert not r["cut"] and r["wraps"] and r["lines"] > 1, r


SIZES = """
return [...document.querySelectorAll(arguments[0])].filter((el) => el.getClientRects().length)
  .map((el) => { const r = el.getBoundingClientRect(); return [Math.round(r.width), Math.round(r.height)]; });
"""


@pytest.mark.parametrize("fragment, selector, size", [
    ("#new", "#modalRoot .modal", (560, None)),
    ("#new", "#modalBody .field input[type=text]", (None, 38)),
    ("#new", "#modalBody .check input", (16, 16)),
    ("#new", "#modalRoot .modal-foot .btn", (None, 38)),
    ("#settings", "#settingsWrap .switch", (38, 21)),
    ("#settings", "#settingsWrap .field input", (None, 38)),
    ("", ".toolbar .search", (None, 38)),
    ("", ".toolbar .segmented", (None, 38)),
    ("", ".env-avatar", (30, 30)),
    ("", ".brand-mark", (34, 34)),
], ids=lambda v: v if isinstance(v, str) else None)
def test_controls_keep_their_sizes(demo, fragment, selector, size):
    demo.load(fragment)
    found = demo.js(SIZES, selector)
    assert found, "nothing matches " + selector
    for w, h in found:
        assert (size[0] is None or w == size[0]) and (size[1] is None or h == size[1]), (selector, found)


ROW_BOXES = """
const box = (el) => el.getBoundingClientRect().toJSON();
const inside = (a, b) => a.left >= b.left - .5 && a.right <= b.right + .5 && a.top >= b.top - .5 && a.bottom <= b.bottom + .5;
const apart = (a, b) => a.right <= b.left + .5 || b.right <= a.left + .5 || a.bottom <= b.top + .5 || b.bottom <= a.top + .5;
const problems = [];
for (const row of document.querySelectorAll('#listWrap tbody tr')) {
  const parts = [['badge', row.querySelector('.col-ver .badge')], ['star', row.querySelector('[data-fav]')],
                 ['edit', row.querySelector('[data-edit]')], ['delete', row.querySelector('[data-del]')],
                 ['go', row.querySelector('[data-go]')]].map(([name, el]) => [name, el, box(el), box(el.closest('td'))]);
  for (const [name, , b, cell] of parts)
    if (!inside(b, cell)) problems.push(row.dataset.id + ': ' + name + ' outside its cell');
  for (let i = 0; i < parts.length; i++)
    for (let j = i + 1; j < parts.length; j++)
      if (!apart(parts[i][2], parts[j][2])) problems.push(row.dataset.id + ': ' + parts[i][0] + ' on ' + parts[j][0]);
}
const wrap = document.getElementById('listWrap');
return {problems: problems,
        actions: document.querySelector('#listWrap th.col-actions').getBoundingClientRect().width,
        spill: wrap.scrollWidth - wrap.clientWidth,
        header: [...document.querySelectorAll('#listWrap thead th')].map((th) => getComputedStyle(th).textAlign)};
"""

# Where the table shows: both sides of each band's edge, and the widths where a share of the
# table came out under the actions' own width.
TABLE_WIDTHS = [721, 760, 800, 850, 900, 901, 910, 925, 950, 1000, 1032, 1050, 1100,
                1101, 1105, 1110, 1150, 1200, 1250, 1300, 1344, 1400]


@pytest.mark.parametrize("width", TABLE_WIDTHS)
def test_row_actions_keep_their_column(demo, width):
    """The actions column is at least 210px wide, every part of a row stays in its cell apart from
    the others, the table never overflows the list, and the header cells are left-aligned."""
    demo.resize(width, 680)
    demo.wait("document.querySelector('#listWrap tbody tr') !== null", "the environment table")
    got = demo.js(ROW_BOXES)
    assert got["problems"] == [], got
    assert got["actions"] >= 210, got
    assert got["spill"] <= 0, got
    assert set(got["header"]) <= {"left", "start"}, got


TOP_BAR = """
const box = (s) => document.querySelector(s).getBoundingClientRect();
const cut = (s) => { const e = document.querySelector(s); return e.scrollWidth > e.clientWidth; };
const bar = box('.topbar'), title = box('.topbar-title'), right = box('.topbar-actions');
return {two_lines: title.bottom <= right.top, title_full: Math.abs(title.width - (bar.width - 28)) <= 1,
        inside: right.left >= bar.left && right.right <= bar.right + .5,
        cut: ['#viewTitle', '#counter', '#statusLabel'].filter(cut)};
"""


@pytest.mark.parametrize("size", [(700, 600), MIN_SIZE], ids=["700", "minimum"])
@pytest.mark.parametrize("view", ["all", "versions", "settings"])
def test_narrow_top_bar_takes_two_lines(demo, size, view):
    """Up to 720px the title block has the first line to itself, so no title of a view is cut,
    and the status pill and the button go to the second."""
    demo.resize(*size)
    demo.js("document.querySelector(`#nav [data-view='${arguments[0]}']`).click();", view)
    got = demo.js(TOP_BAR)
    assert got == {"two_lines": True, "title_full": True, "inside": True, "cut": []}, got


SWITCHES = """
return [...document.querySelectorAll('#settingsWrap .version-row')].filter((row) => row.querySelector('.switch'))
  .map((row) => {
    const r = row.getBoundingClientRect(), s = row.querySelector('.switch').getBoundingClientRect(),
          m = row.querySelector('.meta').getBoundingClientRect();
    return {id: row.querySelector('input').id, at_right: Math.abs(s.right - r.right) <= 1,
            beside: s.left >= m.right && s.top >= m.top - .5 && s.bottom <= m.bottom + .5};
  });
"""


@pytest.mark.parametrize("size", [DEFAULT_SIZE, (700, 600), MIN_SIZE], ids=["default", "700", "minimum"])
def test_switches_stay_at_the_right_of_their_text(demo, size):
    """Where rows wrap, the text block wraps its own lines, so each switch keeps the right end of its
    row beside its title and description."""
    demo.load("#settings")
    demo.resize(*size)
    demo.wait("document.getElementById('setAutoCheck') !== null", "the updates panel")
    got = demo.js(SWITCHES)
    assert [g["id"] for g in got] == ["setKill", "setKeepLib", "setDownload", "setOpen", "setAutoCheck"]
    assert [g for g in got if not (g["at_right"] and g["beside"])] == [], got
