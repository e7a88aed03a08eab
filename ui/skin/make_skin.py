#!/usr/bin/env python3
"""Writes the window's skin: every picture as an SVG file beside this script.

The pictures are kept in the repository and compiled into the program's resources; this script
is how they are made, so that they stay one design (one palette, one corner radius, one type
scale). Edit here, run it, commit the SVG files it writes.

Chinese is the skin's own language. Every picture that carries words also gets an English twin
under en/ (the program takes it on an English desktop); a picture whose words do not change gets
none, so the program falls back to the Chinese one.

    make_skin.py                   writes the pictures (needs python3-pil and fonts-noto-cjk:
                                   texts are measured to centre them with their marks, and fails
                                   when a text runs out of the room its picture gives it)
    make_skin.py --check-contrast  prints the contrast of every text against what it stands on,
                                   the pictures' and the widgets' own, and fails below 4.5:1, or
                                   when Chinese words lack their twin or show in one
"""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
UI = os.path.dirname(HERE)

# Palette
BG_TOP, BG_BOTTOM = "#223040", "#121a22"
PANEL_TOP, PANEL_BOTTOM = "#26384a", "#182330"
HINT_TOP, HINT_BOTTOM = "#2a3b4d", "#1b2733"
ACCENT = "#1fb6c9"  # icons, edges, the progress bar
# The primary buttons: the accent deepened until white captions reach 4.5:1 everywhere on the
# gradient, hover and pressed included (white on the bright accent is only 2.4:1).
PRIMARY, PRIMARY_LIGHT, PRIMARY_DARK = "#0e7c8a", "#16808d", "#0b6470"
MUTED, MUTED_LIGHT, MUTED_DARK = "#3a4b5c", "#4b5f73", "#2c3a48"
WHITE, GREY = "#ffffff", "#a9b6c2"
FAIL, FAIL_LIGHT = "#e0625a", "#f08a82"
RADIUS = 8          # buttons
BUBBLE_RADIUS = 12  # panels and hints
# One family: Qt's SVG renderer takes the whole attribute as a single name, so a list would match
# nothing and Latin text would fall back to the default sans. InstallFontSubstitutions() (skin.cpp)
# names the fallbacks.
FONT = "Noto Sans CJK SC"
TITLE, CAPTION, SECONDARY = 18, 15, 13  # px
MIN_CONTRAST = 4.5  # WCAG 2, normal-size text


# Colours and grounds. A ground is what a text stands on: a tuple of the colours under it.

def rgb(color):
    return tuple(int(color[i:i + 2], 16) for i in (1, 3, 5))


def mix(a, b, t):
    """`a` moved by `t` (0..1) towards `b`, channel by channel, as gradients and opacity blend."""
    return "#" + "".join(f"{round(x + (y - x) * t):02x}" for x, y in zip(rgb(a), rgb(b)))


def gradient(top, bottom, steps=8):
    """Every colour of a gradient from `top` to `bottom`, both ends included: a text over it is
    held to its worst point, wherever the text sits."""
    return tuple(mix(top, bottom, i / steps) for i in range(steps + 1))


def veil(color, opacity, ground):
    """`ground` seen through `color` painted at `opacity`."""
    return tuple(mix(g, color, opacity) for g in ground)


def luminance(color):
    def linear(c):
        c /= 255
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (linear(c) for c in rgb(color))
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    hi, lo = sorted((luminance(a), luminance(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


BG = gradient(BG_TOP, BG_BOTTOM)           # the window's background
PANEL = gradient(PANEL_TOP, PANEL_BOTTOM)  # the screens' panel: pictures without a ground of their own sit on it
HINT = gradient(HINT_TOP, HINT_BOTTOM)     # a hint's bubble
LIST = (WHITE,)                            # the video list's panel and rows

# Texts the widgets draw themselves, in colours set in C++: held to the same bar. Style-sheet
# colours of ui/*.cpp that are missing here fail the check, so that a new one is not forgotten.
WIDGET_TEXTS = (
    # ui/main_form.cpp, ui/main_form_screens.cpp: the file name, the size prediction, the saved
    # name, "正在弹出…"
    ("#a9b6c2", PANEL, "grey lines on the panel"),
    # ui/main_form.cpp, ui/main_form_screens.cpp: the progress line
    ("#ffffff", PANEL, "progress line"),
    # ui/main_form.cpp: "播放器空间可能不足", why the player was not ejected
    ("#ff8a80", PANEL, "warnings, failures"),
    # ui/main_form.cpp: "现在可以拔下播放器了"
    ("#45cddd", PANEL, "success line"),
    # ui/main_form_screens.cpp: the empty list's line
    ("#5b6673", LIST, "empty list line"),
    # ui/main_form_screens.cpp: the choose button, normal, hover and pressed
    ("#0b5f6a", ("#eef7f8", "#dff1f3", "#cbe9ed"), "choose button"),
    # ui/drop_target.cpp: the drop target's line, on white at 215/255 over the white list
    ("#0b5f6a", veil(WHITE, 215 / 255, LIST), "drop target line"),
    # ui/video_list.cpp: a row's name and its details line, on white or on the pale accent of
    # the file just written
    ("#000000", LIST + ("#e2f5f7",), "list row name"),
    ("#444444", LIST + ("#e2f5f7",), "list row details"),
    # ui/main_form.cpp: the lasting line on the waiting screen (after an unplug), and on the list
    # (after a cancel) in its pale band
    ("#ffd27a", PANEL, "status line on the panel"),
    ("#24323f", ("#eaf0f4",), "status line on the list"),
    # ui/main_form_screens.cpp: the list header's sort switch, on the header's muted bar
    ("#ffffff", (MUTED,), "sort switch"),
    # ui/skin.cpp: tooltips
    ("#ffffff", ("#223040",), "tooltip"),
    # ui/track_chooser.cpp: the ready screen's track chooser (on the panel, hovered, pressed) and
    # its menu's entries (on the menu, selected), its headings in grey
    ("#ffffff", PANEL + ("#3a4b5c", "#324250", "#223040", "#0e7c8a"), "track chooser and its menu"),
    ("#a9b6c2", ("#223040",), "track menu headings"),
)


# The English pictures' words, by the Chinese they stand for. They must fit the Chinese picture's
# size (English runs wider): the script measures them and stops on one that does not.
ENGLISH = {
    "视频转换": "Video Converter",  # the header, after "Orvan Q3"
    "关闭": "Close",
    "开始转换": "Convert",
    "重新选择": "Choose again",
    "取消": "Cancel",
    "打开视频": "Play video",  # it opens in the desktop's player
    "再转一个": "Next video",
    "安全弹出": "Eject",
    "返回": "Back",
    "请连接 Orvan Q3 播放器": "Plug in your Orvan Q3",
    "视频转换助手": "Video Converter",
    "一拖即转，直接存入播放器": "Drop a video, it goes onto the player",
    "播放器中的视频": "Videos on the player",
    "视频已就绪": "Video ready",
    "视频放不下": "Too large to fit",
    "我已准备好了，你呢？": "Ready when you are",
    "正在转换…": "Converting…",
    "转换完成前请不要拔出播放器": "Keep the player plugged in until done",
    "转换完成！": "Done!",
    "转换失败": "Conversion failed",
    "视频已存入播放器": "The video is on the player",
    "播放器空间不足": "The player is full",
    "无法写入播放器": "Cannot write to the player",
    "这个视频无法转换": "Cannot convert this video",
    "文件未能完整存入播放器": "The file was not fully saved",
    "拔下播放器前请先安全弹出": "Eject the player before unplugging it",
    "把视频拖到这里": "Drag a video here",
    "一次只能转换一个文件": "One file at a time",
    "不支持这种文件格式": "Unsupported file type",
    "这个文件没有视频画面": "This file has no video",
    "播放器已拔出，转换已停止": "Player unplugged\nConversion stopped",
    "没有可以播放这个视频的程序": "No app can play this video",
}
LANGUAGES = {"": None, "en": ENGLISH}  # "": the pictures' own words
_language = ""  # the language being drawn


def words(chinese):
    """`chinese` in the language being drawn."""
    table = LANGUAGES[_language]
    if table is None:
        return chinese
    if chinese not in table:
        sys.exit(f"make_skin.py: no {_language} words for {chinese}")
    return table[chinese]


# What the pictures draw, gathered as they are drawn: the check reads the pairs from here, so
# they are the ones the drawing used.
_pending = []   # Text of the picture being drawn
PICTURES = {}   # path without ".svg" ("name", "en/name") -> (svg, [Text])


class Text:
    """A drawn line: its colours for the contrast check, its place for the fit check."""

    def __init__(self, caption, fill, ground, x, anchor, size, bold, room):
        self.caption, self.fill, self.ground = caption, fill, ground
        self.x, self.anchor, self.size, self.bold, self.room = x, anchor, size, bold, room


class Metrics:
    """Text widths in the font the program draws with (FreeType through PIL), to centre a mark and
    its text together. Without `fonts` every width is 0: positions do not matter to the contrast
    check, which runs without PIL and the fonts."""

    def __init__(self, fonts=False):
        self._files = {}
        self._cache = {}
        if not fonts:
            return
        from PIL import Image, ImageDraw, ImageFont  # python3-pil
        self._truetype = ImageFont.truetype
        self._image, self._draw = Image, ImageDraw
        for bold in (False, True):
            pattern = FONT + (":bold" if bold else "")
            out = subprocess.run(["fc-match", "-f", "%{family}\n%{file}\n%{index}", pattern],
                                 capture_output=True, text=True, check=True).stdout.split("\n")
            if FONT not in out[0].split(","):
                sys.exit(f"make_skin.py: {FONT} is not installed (fonts-noto-cjk); fc-match gives {out[0]}")
            self._files[bold] = (out[1], int(out[2]))

    def _font(self, size, bold):
        key = (size, bold)
        if key not in self._cache:
            path, index = self._files[bold]
            self._cache[key] = self._truetype(path, size, index=index)
        return self._cache[key]

    def advance(self, s, size, bold=False):
        return self._font(size, bold).getlength(s) if self._files else 0.0

    def ink(self, s, size, bold=False):
        """Left and right of the drawn pixels, from the pen's start."""
        if not self._files:
            return 0.0, 0.0
        # Drawn, since a glyph's box runs to its advance (the ink of "！" fills half of it).
        font, pen = self._font(size, bold), 2 * size
        image = self._image.new("L", (int(self.advance(s, size, bold)) + 4 * size, 4 * size))
        self._draw.Draw(image).text((pen, 3 * size), s, font=font, fill=255, anchor="ls")
        left, _, right, _ = image.getbbox()
        return left - pen, right - pen


METRICS = Metrics()


def svg(w, h, body, defs=""):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" version="1.2" baseProfile="tiny" '
            f'width="{w}" height="{h}" viewBox="0 0 {w} {h}">\n'
            f'<defs>{defs}</defs>\n{body}\n</svg>\n')


def grad(name, top, bottom):
    return (f'<linearGradient id="{name}" x1="0" y1="0" x2="0" y2="1">'
            f'<stop offset="0" stop-color="{top}"/><stop offset="1" stop-color="{bottom}"/></linearGradient>')


def num(v):
    """A coordinate as SVG wants it, to a hundredth of a pixel."""
    return f"{v:.2f}".rstrip("0").rstrip(".")


def text(x, y, s, size, fill, on, bold=False, anchor="middle", room=None):
    """A line of text; `on` is its ground, the colours under it (see gradient and veil); `room`
    is (left, right) its ink must stay in, the whole picture when None."""
    _pending.append(Text(s, fill, on, x, anchor, size, bold, room))
    weight = ' font-weight="bold"' if bold else ""
    return (f'<text x="{num(x)}" y="{num(y)}" font-family="{FONT}" font-size="{size}"{weight} '
            f'fill="{fill}" text-anchor="{anchor}">{s}</text>')


def centred_row(w, mark_width, gap, runs):
    """Where a mark and the text runs after it start so that together they sit in the middle of
    `w`, measured from the mark's left to the last run's drawn right. runs: (text, size, bold).
    Returns the mark's left and each run's pen position."""
    pens, pen = [], mark_width + gap
    for i, (s, size, bold) in enumerate(runs):
        pens.append(pen)
        if i + 1 < len(runs):
            pen += METRICS.advance(s, size, bold)
    last, size, bold = runs[-1]
    right = pens[-1] + METRICS.ink(last, size, bold)[1]
    left = (w - right) / 2
    return left, [left + p for p in pens]


def marked_line(w, y, mark_width, gap, caption, size, fill, on, mark):
    """A bold line after a small drawing (`mark`, drawn from x = 0 to mark_width), the two centred
    together in `w`."""
    left, (x,) = centred_row(w, mark_width, gap, [(caption, size, True)])
    return (f'<g transform="translate({num(left)},0)">{mark}</g>'
            + text(x, y, caption, size, fill, on, bold=True, anchor="start"))


def write(name, content):
    path = f"{_language}/{name}" if _language else name
    PICTURES[path] = (content, list(_pending))
    _pending.clear()


def width_of(content):
    return float(re.search(r'<svg\b[^>]*\bwidth="([\d.]+)"', content).group(1))


def overflows():
    """Texts whose ink runs out of their room, as messages (needs the fonts' metrics)."""
    found = []
    for path, (content, texts) in PICTURES.items():
        for t in texts:
            advance = METRICS.advance(t.caption, t.size, t.bold)
            pen = t.x - {"start": 0, "middle": advance / 2, "end": advance}[t.anchor]
            ink_left, ink_right = METRICS.ink(t.caption, t.size, t.bold)
            left, right = t.room or (0, width_of(content))
            if pen + ink_left < left - 0.5 or pen + ink_right > right + 0.5:
                found.append(f"{path}: \"{t.caption}\" spans {pen + ink_left:.1f}..{pen + ink_right:.1f}, "
                             f"its room is {left:g}..{right:g}")
    return found


# Line-art drawings, 2 px strokes.

def player_drawing(x, y, scale=1.0, stroke=ACCENT):
    """A portable player seen from the front: body, screen with a play sign, two keys."""
    s = scale
    return (f'<g transform="translate({x},{y}) scale({s})" fill="none" stroke="{stroke}" '
            f'stroke-width="{2 / s:.3f}" stroke-linejoin="round" stroke-linecap="round">'
            f'<rect x="0" y="0" width="120" height="84" rx="{BUBBLE_RADIUS}"/>'
            f'<rect x="10" y="10" width="76" height="64" rx="4"/>'
            f'<path d="M40 30 L58 42 L40 54 Z" fill="{stroke}"/>'
            f'<circle cx="104" cy="30" r="7"/><circle cx="104" cy="56" r="7"/></g>')


def play_mark(x, y, size, fill=ACCENT, mark=WHITE):
    r = size * 0.22
    return (f'<rect x="{num(x)}" y="{y}" width="{size}" height="{size}" rx="{r:.1f}" fill="{fill}"/>'
            f'<path d="M{x + size * 0.38:.1f} {y + size * 0.28:.1f} L{x + size * 0.74:.1f} {y + size * 0.5:.1f} '
            f'L{x + size * 0.38:.1f} {y + size * 0.72:.1f} Z" fill="{mark}"/>')


# A button's gradient in each state, top and bottom: lighter on hover, darker pressed.
def button_shades(primary):
    base, light, dark = (PRIMARY, PRIMARY_LIGHT, PRIMARY_DARK) if primary else (MUTED, MUTED_LIGHT, MUTED_DARK)
    return {"normal": (base, dark), "hover": (light, base), "down": (dark, dark)}


def button(w, h, caption, primary, state, size=CAPTION):
    """A rounded button with a gentle gradient: lighter on hover, darker and one pixel lower pressed."""
    top, bottom = button_shades(primary)[state]
    dy = 1 if state == "down" else 0
    m = 4  # room for the edge and the pressed shift
    edge = "#ffffff" if state == "hover" else "#000000"
    edge_opacity = 0.25 if state == "hover" else 0.18
    body = (f'<rect x="{m}" y="{m + dy}" width="{w - 2 * m}" height="{h - 2 * m - 1}" rx="{RADIUS}" '
            f'fill="url(#b)" stroke="{edge}" stroke-opacity="{edge_opacity}" stroke-width="1"/>'
            f'<path d="M{m + RADIUS} {m + dy + 1.5} L{w - m - RADIUS} {m + dy + 1.5}" stroke="#ffffff" '
            f'stroke-opacity="{0.35 if state != "down" else 0.12}" stroke-width="1"/>'
            + text(w / 2, h / 2 + size * 0.36 + dy, words(caption), size, WHITE, gradient(top, bottom), bold=True,
                   room=(m + RADIUS, w - m - RADIUS)))
    return svg(w, h, body, grad("b", top, bottom))


def close_button(state):
    """Quieter than the other buttons: a faint veil over the window's background."""
    w, h = 115, 73
    fill = {"normal": "#ffffff", "hover": "#ffffff", "down": "#000000"}[state]
    opacity = {"normal": 0.06, "hover": 0.14, "down": 0.22}[state]
    stroke_opacity = {"normal": 0.16, "hover": 0.30, "down": 0.18}[state]
    fg = {"normal": GREY, "hover": WHITE, "down": GREY}[state]
    dy = 1 if state == "down" else 0
    body = (f'<rect x="17" y="{17 + dy}" width="81" height="38" rx="{RADIUS}" fill="{fill}" fill-opacity="{opacity}" '
            f'stroke="#ffffff" stroke-opacity="{stroke_opacity}" stroke-width="1"/>'
            f'<path d="M33 {30 + dy} L43 {40 + dy} M43 {30 + dy} L33 {40 + dy}" stroke="{fg}" stroke-width="2" '
            f'stroke-linecap="round" fill="none"/>'
            + text(68, 41 + dy, words("关闭"), SECONDARY + 1, fg, veil(fill, opacity, BG), room=(47, 92)))
    return svg(w, h, body)


def hint(caption, icon):
    """A bubble with an icon and a bold caption; a caption too long for one line may break in two
    at a newline."""
    w, h = 312, 87
    if icon == "drop":
        drawing = (f'<path d="M36 26 L36 50 M27 42 L36 51 L45 42" stroke="{ACCENT}" stroke-width="2.5" fill="none" '
                   f'stroke-linecap="round" stroke-linejoin="round"/>'
                   f'<path d="M24 54 L24 60 L48 60 L48 54" stroke="{ACCENT}" stroke-width="2.5" fill="none" '
                   f'stroke-linecap="round" stroke-linejoin="round"/>')
    elif icon == "one":
        drawing = (f'<rect x="24" y="27" width="18" height="24" rx="3" stroke="{ACCENT}" stroke-width="2" fill="none"/>'
                   f'<rect x="31" y="34" width="18" height="24" rx="3" stroke="{ACCENT}" stroke-width="2" '
                   f'fill="{HINT_BOTTOM}"/>' + text(40, 52, "1", SECONDARY, ACCENT, (HINT_BOTTOM,), bold=True))
    else:
        drawing = (f'<circle cx="36" cy="43" r="14" stroke="{FAIL}" stroke-width="2.5" fill="none"/>'
                   f'<path d="M36 35 L36 45" stroke="{FAIL}" stroke-width="2.5" stroke-linecap="round"/>'
                   f'<circle cx="36" cy="51" r="1.8" fill="{FAIL}"/>')
    edge = FAIL if icon == "error" else ACCENT
    lines = words(caption).split("\n")
    step = 21  # between two lines' baselines, which sit around the one line's
    body = (f'<rect x="0" y="0" width="{w}" height="{h}" fill="#000000"/>'
            f'<rect x="4" y="6" width="{w - 8}" height="{h - 12}" rx="{BUBBLE_RADIUS}" fill="url(#h)" '
            f'stroke="{edge}" stroke-width="2"/>'
            + drawing
            + "".join(text(62, 50 + (i - (len(lines) - 1) / 2) * step, line, CAPTION + 1, WHITE, HINT, bold=True,
                           anchor="start", room=(62, w - 4 - 14))
                      for i, line in enumerate(lines)))
    return svg(w, h, body, grad("h", HINT_TOP, HINT_BOTTOM))


def background(w, h, mark=True):
    """The window's background: the rounded outline (corner ellipse 99x99 from (1, 2)) with a soft
    vertical gradient and a faint inner highlight; the product mark at the top."""
    body = (f'<rect x="1" y="2" width="{w - 1}" height="{h - 2}" rx="49.5" fill="url(#bg)"/>'
            f'<rect x="2.5" y="3.5" width="{w - 4}" height="{h - 5}" rx="48" fill="none" stroke="#ffffff" '
            f'stroke-opacity="0.10" stroke-width="1"/>')
    if mark:
        mark_size, name, tail = 30, "Orvan Q3", words("视频转换")
        left, (name_x, tail_x) = centred_row(w, mark_size, 10, [(name, TITLE, True), (" " + tail, TITLE, False)])
        tail_x += METRICS.advance(" ", TITLE)
        room = (24, w - 24)  # clear of the rounded outline
        body += (play_mark(left, 38, mark_size)
                 + text(name_x, 60, name, TITLE, WHITE, BG, bold=True, anchor="start", room=room)
                 + text(tail_x, 60, tail, TITLE, GREY, BG, anchor="start", room=room))
    return svg(w, h, body, grad("bg", BG_TOP, BG_BOTTOM))


def draw_all():
    """Every picture in every language; a twin whose drawing is its Chinese picture's is dropped."""
    global _language
    PICTURES.clear()
    for language in LANGUAGES:
        _language = language
        draw_pictures()
        if language:
            for name in [p for p in PICTURES if p.startswith(language + "/")]:
                if PICTURES[name][0] == PICTURES[name[len(language) + 1:]][0]:
                    del PICTURES[name]
    _language = ""


def draw_pictures():
    write("main", background(374, 681))
    # The preview window: the same background, landscape, without the mark.
    write("preview_main", background(681, 374, mark=False))
    for state in ("normal", "hover", "down"):
        write(f"close_{state}", close_button(state))
        write(f"begin_encode_{state}", button(133, 53, "开始转换", True, state))
        write(f"resize_begin_{state}", button(133, 53, "重新选择", False, state))
        write(f"process_cancel_{state}", button(109, 48, "取消", False, state))
        write(f"complete_preview_{state}", button(109, 48, "打开视频", True, state))
        write(f"complete_again_{state}", button(109, 48, "再转一个", False, state))
        write(f"complete_eject_{state}", button(109, 48, "安全弹出", False, state))
        write(f"complete_back_{state}", button(109, 48, "返回", False, state))

    write("background", svg(311, 464,
        f'<rect x="0" y="0" width="311" height="464" rx="{BUBBLE_RADIUS}" fill="url(#p)" '
        f'stroke="#ffffff" stroke-opacity="0.06"/>', grad("p", PANEL_TOP, PANEL_BOTTOM)))
    write("logo", svg(224, 182, player_drawing(52, 14, 1.0)
                      + text(112, 150, "Orvan Q3", TITLE + 4, WHITE, PANEL, True)))
    write("pls_input_usb", svg(275, 43, marked_line(
        275, 28, 30, 10, words("请连接 Orvan Q3 播放器"), TITLE, WHITE, PANEL,
        f'<g fill="none" stroke="{ACCENT}" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">'
        f'<rect x="1" y="13" width="22" height="14" rx="3"/><path d="M23 17 L29 17 L29 23 L23 23"/>'
        f'<path d="M6 20 L18 20"/></g>')))
    write("title", svg(258, 80, text(129, 30, words("视频转换助手"), TITLE + 4, WHITE, PANEL, True)
                       + text(129, 60, words("一拖即转，直接存入播放器"), SECONDARY + 1, GREY, PANEL)))
    # The list's header is a secondary title: the caption size, between a screen's title and its
    # secondary lines, and what fits the 23 px band over its accent rule.
    write("proc_top", svg(311, 23,
        f'<path d="M0 23 L0 {BUBBLE_RADIUS} A{BUBBLE_RADIUS} {BUBBLE_RADIUS} 0 0 1 {BUBBLE_RADIUS} 0 '
        f'L{311 - BUBBLE_RADIUS} 0 A{BUBBLE_RADIUS} {BUBBLE_RADIUS} 0 0 1 311 {BUBBLE_RADIUS} L311 23 Z" fill="{MUTED}"/>'
        f'<rect x="0" y="22" width="311" height="1" fill="{ACCENT}"/>'
        + text(12, 17, words("播放器中的视频"), CAPTION, WHITE, (MUTED,), True, "start")))
    write("video_list_dir", svg(87, 66,
        f'<g fill="none" stroke="#c3ccd4" stroke-width="2" stroke-linejoin="round">'
        f'<path d="M8 14 L8 56 L79 56 L79 20 L40 20 L34 12 L10 12 Z"/><path d="M8 26 L79 26"/></g>'
        f'<path d="M38 33 L52 41 L38 49 Z" fill="#c3ccd4"/>'))
    write("logo_ico", svg(75, 87, play_mark(8, 8, 59) + text(37.5, 83, "Q3", SECONDARY, GREY, PANEL, True)))
    write("video_encode_begin", svg(237, 28, text(118.5, 21, words("视频已就绪"), TITLE, WHITE, PANEL, True)))
    # In its place when the video will not fit on the player.
    write("video_encode_no_room", svg(237, 28, text(118.5, 21, words("视频放不下"), TITLE, WHITE, PANEL, True)))
    write("wyzbhlnn", svg(200, 26, text(100, 18, words("我已准备好了，你呢？"), SECONDARY + 1, GREY, PANEL)))
    write("process_title1", svg(158, 28, text(79, 21, words("正在转换…"), TITLE, WHITE, PANEL, True)))
    write("process", svg(270, 26,
        f'<rect x="2" y="6" width="266" height="14" rx="7" fill="#0d141a" stroke="#ffffff" '
        f'stroke-opacity="0.12" stroke-width="1"/>'))
    write("process_title2", svg(260, 166,
        player_drawing(70, 14, 1.0, GREY)
        + f'<path d="M200 20 L200 56 M191 47 L200 57 L209 47" stroke="{ACCENT}" stroke-width="2" fill="none" '
          f'stroke-linecap="round" stroke-linejoin="round"/>'
        + text(130, 140, words("转换完成前请不要拔出播放器"), SECONDARY + 1, GREY, PANEL)))
    write("video_encode_end", svg(211, 28, marked_line(
        211, 21, 22, 8, words("转换完成！"), TITLE, WHITE, PANEL,
        f'<circle cx="11" cy="14" r="11" fill="{ACCENT}"/>'
        f'<path d="M5 14 L9.5 18.5 L17 10" stroke="#ffffff" stroke-width="2.5" fill="none" '
        f'stroke-linecap="round" stroke-linejoin="round"/>')))
    write("video_encode_fail", svg(211, 28, marked_line(
        211, 21, 22, 8, words("转换失败"), TITLE, WHITE, PANEL,
        f'<circle cx="11" cy="14" r="11" fill="{FAIL}"/>'
        f'<path d="M6.5 9.5 L15.5 18.5 M15.5 9.5 L6.5 18.5" stroke="#ffffff" stroke-width="2.5" '
        f'stroke-linecap="round"/>')))
    write("complete_title1", svg(216, 27, text(108, 19, words("视频已存入播放器"), CAPTION, GREY, PANEL)))
    # Why a conversion failed, in place of the completion line.
    for name, caption in (("fail_player_full", "播放器空间不足"), ("fail_output_refused", "无法写入播放器"),
                          ("fail_conversion", "这个视频无法转换"), ("fail_not_saved", "文件未能完整存入播放器")):
        write(name, svg(216, 27, text(108, 19, words(caption), CAPTION, FAIL_LIGHT, PANEL)))
    write("complete_close", svg(311, 47,
        f'<rect x="24" y="0" width="263" height="1" fill="#ffffff" fill-opacity="0.12"/>'
        + text(155.5, 29, words("拔下播放器前请先安全弹出"), SECONDARY, GREY, PANEL)))
    write("hint_drop", hint("把视频拖到这里", "drop"))
    write("hint_select_one", hint("一次只能转换一个文件", "one"))
    write("hint_format_error", hint("不支持这种文件格式", "error"))
    write("hint_no_video", hint("这个文件没有视频画面", "error"))
    write("hint_unplugged", hint("播放器已拔出，转换已停止", "error"))
    write("hint_cannot_open", hint("没有可以播放这个视频的程序", "error"))
    write("app_icon", svg(64, 64, play_mark(2, 2, 60)))


def widget_colours_unknown():
    """Text colours the widgets' style sheets set (ui/*.cpp, `color:`) that WIDGET_TEXTS lacks."""
    known = {c.lower() for c, _, _ in WIDGET_TEXTS}
    unknown = []
    for name in sorted(os.listdir(UI)):
        if not name.endswith(".cpp"):
            continue
        with open(os.path.join(UI, name), encoding="utf-8") as f:
            source = f.read()
        for colour in re.findall(r"(?<![\w-])color\s*:\s*(#[0-9a-fA-F]{6})\b", source):
            if colour.lower() not in known:
                unknown.append((f"ui/{name}", colour))
    return sorted(set(unknown))


def check_contrast():
    rows = []  # (ratio, what, fill, worst ground)
    failures = []
    for name, (content, texts) in PICTURES.items():
        # Every text element must have come through text(), or its colours would go unchecked.
        drawn = len(re.findall(r"<(?:text|tspan)\b", content))
        if drawn != len(texts):
            failures.append(f"{name}: {drawn} text elements, {len(texts)} drawn through text()")
        for t in texts:
            worst = min(t.ground, key=lambda g: contrast(t.fill, g))
            rows.append((contrast(t.fill, worst), f"{name}: {t.caption}", t.fill, worst))
            # Chinese words belong to the Chinese pictures, and each of those has its twins: a
            # caption drawn without words() would leave a twin half Chinese, or none at all.
            if re.search(r"[\u3000-\u303f\u4e00-\u9fff\uff00-\uffef]", t.caption):
                if "/" in name:
                    failures.append(f"{name}: Chinese words \"{t.caption}\" in a picture of another language")
                for language in filter(None, LANGUAGES):
                    if f"{language}/{name}" not in PICTURES:
                        failures.append(f"{name}: \"{t.caption}\" but no {language}/{name}")
    for fill, ground, what in WIDGET_TEXTS:
        worst = min(ground, key=lambda g: contrast(fill, g))
        rows.append((contrast(fill, worst), f"widget: {what}", fill, worst))
    for where, colour in widget_colours_unknown():
        failures.append(f"{where} sets text colour {colour}, which WIDGET_TEXTS lacks (add it with its ground)")

    for ratio, what, fill, worst in sorted(rows):
        verdict = "ok" if ratio >= MIN_CONTRAST else "LOW"
        print(f"{ratio:5.2f}  {verdict:3}  {fill} on {worst}  {what}")
    low = [r for r in rows if r[0] < MIN_CONTRAST]
    for ratio, what, fill, worst in low:
        failures.append(f"{what}: {fill} on {worst} is {ratio:.2f}:1, below {MIN_CONTRAST}:1")
    if not rows:
        failures.append("no texts found")
    for f in failures:
        print("FAIL " + f, file=sys.stderr)
    print(f"{len(rows)} texts, {len(rows) - len(low)} at {MIN_CONTRAST}:1 or more")
    return 1 if failures else 0


def main(argv):
    global METRICS
    if argv[1:] == ["--check-contrast"]:
        draw_all()
        return check_contrast()
    if argv[1:]:
        print(__doc__, file=sys.stderr)
        return 2
    METRICS = Metrics(fonts=True)
    draw_all()
    too_long = overflows()
    for message in too_long:
        print("FAIL " + message, file=sys.stderr)
    if too_long:
        return 1
    for language in filter(None, LANGUAGES):
        # A picture that lost its words (or its twin) must not leave a stale twin behind.
        folder = os.path.join(HERE, language)
        os.makedirs(folder, exist_ok=True)
        for file in os.listdir(folder):
            if file.endswith(".svg") and f"{language}/{file[:-4]}" not in PICTURES:
                os.remove(os.path.join(folder, file))
    for name, (content, _) in PICTURES.items():
        with open(os.path.join(HERE, name + ".svg"), "w", encoding="utf-8") as f:
            f.write(content)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
