"""The operator view's page, rendered from a snapshot of the cloud's state
(see OperatorView.snapshot). Everything a device or the registry supplied is
escaped; the page loads nothing but its own style, script and pictures."""
import html
import json
import time

CSS = """
body { font: 14px/1.4 sans-serif; margin: 0; color: #1d2733; background: #f3f5f8; }
header { background: #1d2733; color: #fff; padding: 10px 20px; display: flex; justify-content: space-between; }
header h1 { font-size: 18px; margin: 0; }
main { padding: 8px 20px 20px; }
section { background: #fff; border: 1px solid #d6dce4; border-radius: 6px; margin: 12px 0; padding: 10px 14px; }
h2 { font-size: 16px; margin: 4px 0 8px; }
h3 { font-size: 14px; margin: 10px 0 6px; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 4px 8px; border-bottom: 1px solid #e6eaef; vertical-align: top; }
th { color: #5a6b7d; font-weight: 600; }
.on { color: #137a3a; font-weight: 600; }
.off { color: #8a96a3; }
.secret { font-family: monospace; color: #8a96a3; }
.faces { display: flex; flex-wrap: wrap; gap: 10px; }
.face { width: 112px; border: 1px solid #e6eaef; border-radius: 4px; padding: 4px; text-align: center; }
.face img, .pic img { width: 96px; height: 96px; object-fit: cover; border-radius: 3px; background: #eef1f5; }
.face .id { font-weight: 600; word-break: break-all; }
.face .info, .muted { color: #5a6b7d; font-size: 12px; word-break: break-word; }
.failed { border-color: #e3a3a3; background: #fff5f5; }
progress { width: 320px; vertical-align: middle; }
.nopic { width: 96px; height: 96px; display: inline-flex; align-items: center; justify-content: center;
         border: 1px dashed #b7c1cc; border-radius: 3px; font-size: 11px; color: #5a6b7d; word-break: break-all; padding: 2px; box-sizing: border-box; }
.pic { display: inline-block; margin-right: 8px; text-align: center; font-size: 11px; color: #5a6b7d; }
code { font-size: 12px; word-break: break-all; }
"""

# Refreshes the content every two seconds while the page is visible, and
# says so in place of a picture the browser could not load.
JS = """
(function () {
  document.addEventListener('error', function (e) {
    var img = e.target;
    if (img.tagName !== 'IMG') return;
    var note = document.createElement('div');
    note.className = 'nopic broken';
    note.textContent = 'picture not available';
    img.replaceWith(note);
  }, true);
  function refresh() {
    if (document.hidden) return;
    fetch('/?part=main', {cache: 'no-store'}).then(function (r) {
      return r.ok ? r.text() : null;
    }).then(function (text) {
      if (text !== null) document.getElementById('main').innerHTML = text;
    }).catch(function () {});
  }
  setInterval(refresh, 2000);
})();
"""


def esc(value):
    return html.escape(str(value), quote=True)


def clock(t):
    return time.strftime("%H:%M:%S", time.localtime(t)) if t else ""


def picture(p):
    if p.get("image"):
        return '<div class="pic"><a href="%s"><img alt="picture %s" src="%s"></a><br>%d bytes</div>' % (
            esc(p["url"]), esc(p["store_id"]), esc(p.get("thumb") or p["url"]), p["size"])
    if p.get("size") is None:
        return '<div class="pic"><div class="nopic">not readable</div><br>%s</div>' % esc(p["store_id"][:8])
    return '<div class="pic"><div class="nopic" title="not an image">%d bytes: %s</div><br>%s</div>' % (
        p["size"], esc(p["preview"]), esc(p["store_id"][:8]))


def face_card(face, failed=False):
    thumb = ('<a href="%s"><img alt="face %s" src="%s"></a>' % (
        esc(face.get("full") or face["thumb"]), esc(face["faceId"]), esc(face["thumb"])) if face.get("thumb")
        else '<div class="nopic">no picture</div>')
    return '<div class="face%s">%s<div class="id">%s</div><div class="info">%s</div></div>' % (
        " failed" if failed else "", thumb, esc(face["faceId"]), esc(face.get("userInfo", "")))


def render_group(g):
    counts = ("%d added, %d failed" % (len(g["current"]), len(g["failed"])) if g.get("readable", True)
              else "group file not readable")
    out = ['<h3>group %s <span class="muted">store id %s, %s%s</span></h3>' % (
        esc(g["group"]), esc(g["store_id"]), counts, ", as last seen" if g.get("stale") else "")]
    out.append('<div class="faces">%s</div>' % "".join(face_card(f) for f in g["current"]))
    if g["failed"]:
        out.append('<div class="muted">failed:</div><div class="faces">%s</div>' %
                   "".join(face_card(f, True) for f in g["failed"]))
    return "".join(out)


def render_device(d):
    name = "%s / %s" % (d["product_key"], d["device_name"])
    state = ('<span class="on">signed in since %s</span>' % clock(d["since"]) if d["signed_in"]
             else '<span class="off">not signed in</span>')
    out = ['<section class="device"><h2>%s</h2><div>%s &middot; secret <span class="secret">%s</span></div>' % (
        esc(name), state, esc(d["secret"]))]
    if d.get("answers") is False:
        out.append('<div class="muted">does not answer the face-library services</div>')
    sync = d.get("sync")
    if sync and sync["running"]:
        rate = max(0.0, min(100.0, sync["rate"]))
        group = sync.get("group")
        what = ("sync of group <b>%s</b> running" % esc(group) if group is not None
                else "sync running (group not known to this cloud)")
        out.append('<div class="sync">%s <progress max="100" value="%.1f"></progress> %.1f %%</div>'
                   % (what, rate, rate))
    for g in d["groups"]:
        out.append(render_group(g))
    out.append("</section>")
    return "".join(out)


def render_events(events):
    if not events:
        return '<section><h2>Recognition events and history posts</h2><div class="muted">none yet</div></section>'
    rows = []
    for e in events:
        rows.append('<tr class="event"><td>%s</td><td>%s</td><td>%s <b>%s</b></td><td><code>%s</code></td><td>%s</td></tr>' % (
            clock(e["time"]), esc(e["device"]), esc(e["kind"]), esc(e["name"]), esc(e["details"]),
            "".join(picture(p) for p in e["pictures"]) +
            ('<div class="muted">and %d more</div>' % e["more_pictures"] if e.get("more_pictures") else "")))
    return ('<section><h2>Recognition events and history posts</h2><table><tr><th>received</th><th>device</th>'
            '<th>message</th><th>values</th><th>pictures</th></tr>%s</table></section>' % "".join(rows))


def render_main(snap):
    parts = ['<div class="muted">updated %s</div>' % clock(snap["time"])]
    if not snap["devices"]:
        parts.append('<section><div class="muted">no devices registered</div></section>')
    parts.extend(render_device(d) for d in snap["devices"])
    parts.append(render_events(snap["events"]))
    return "".join(parts)


def render_page(snap):
    return ('<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>Local cloud: operator view</title>'
            '<link rel="stylesheet" href="/view.css"></head><body><header><h1>Local cloud: operator view</h1>'
            '<span>read-only</span></header><main id="main">%s</main><script src="/view.js"></script>'
            '</body></html>' % render_main(snap))


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)
