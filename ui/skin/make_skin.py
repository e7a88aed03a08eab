#!/usr/bin/env python3
"""Writes the window's skin: every picture as an SVG file beside this script.

The pictures are kept in the repository and compiled into the program's resources; this script
is how they are made, so that they stay one design (one palette, one corner radius, one type
scale). Edit here, run it, commit the SVG files it writes.
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))

# Palette
BG_TOP, BG_BOTTOM = "#223040", "#121a22"
PANEL_TOP, PANEL_BOTTOM = "#26384a", "#182330"
ACCENT, ACCENT_LIGHT, ACCENT_DARK = "#1fb6c9", "#45cddd", "#168a99"
MUTED, MUTED_LIGHT, MUTED_DARK = "#3a4b5c", "#4b5f73", "#2c3a48"
WHITE, GREY, DARK_TEXT = "#ffffff", "#a9b6c2", "#444444"
FAIL, FAIL_LIGHT = "#e0625a", "#f08a82"
RADIUS = 8          # buttons
BUBBLE_RADIUS = 12  # panels and hints
FONT = "Noto Sans CJK SC, WenQuanYi Zen Hei, sans-serif"
TITLE, CAPTION, SECONDARY = 18, 15, 13  # px


def svg(w, h, body, defs=""):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" version="1.2" baseProfile="tiny" '
            f'width="{w}" height="{h}" viewBox="0 0 {w} {h}">\n'
            f'<defs>{defs}</defs>\n{body}\n</svg>\n')


def grad(name, top, bottom):
    return (f'<linearGradient id="{name}" x1="0" y1="0" x2="0" y2="1">'
            f'<stop offset="0" stop-color="{top}"/><stop offset="1" stop-color="{bottom}"/></linearGradient>')


def text(x, y, s, size, fill=WHITE, bold=False, anchor="middle"):
    weight = ' font-weight="bold"' if bold else ""
    return (f'<text x="{x}" y="{y}" font-family="{FONT}" font-size="{size}"{weight} '
            f'fill="{fill}" text-anchor="{anchor}">{s}</text>')


def write(name, content):
    with open(os.path.join(HERE, name + ".svg"), "w", encoding="utf-8") as f:
        f.write(content)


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
    return (f'<rect x="{x}" y="{y}" width="{size}" height="{size}" rx="{r:.1f}" fill="{fill}"/>'
            f'<path d="M{x + size * 0.38:.1f} {y + size * 0.28:.1f} L{x + size * 0.74:.1f} {y + size * 0.5:.1f} '
            f'L{x + size * 0.38:.1f} {y + size * 0.72:.1f} Z" fill="{mark}"/>')


def button(w, h, caption, primary, state, size=CAPTION):
    """A rounded button with a gentle gradient: lighter on hover, darker and one pixel lower pressed."""
    base = (ACCENT, ACCENT_LIGHT, ACCENT_DARK) if primary else (MUTED, MUTED_LIGHT, MUTED_DARK)
    top = {"normal": base[0], "hover": base[1], "down": base[2]}[state]
    bottom = {"normal": base[2], "hover": base[0], "down": base[2]}[state]
    dy = 1 if state == "down" else 0
    m = 4  # room for the edge and the pressed shift
    edge = "#ffffff" if state == "hover" else "#000000"
    edge_opacity = 0.25 if state == "hover" else 0.18
    body = (f'<rect x="{m}" y="{m + dy}" width="{w - 2 * m}" height="{h - 2 * m - 1}" rx="{RADIUS}" '
            f'fill="url(#b)" stroke="{edge}" stroke-opacity="{edge_opacity}" stroke-width="1"/>'
            f'<path d="M{m + RADIUS} {m + dy + 1.5} L{w - m - RADIUS} {m + dy + 1.5}" stroke="#ffffff" '
            f'stroke-opacity="{0.35 if state != "down" else 0.12}" stroke-width="1"/>'
            + text(w / 2, h / 2 + size * 0.36 + dy, caption, size, WHITE, bold=True))
    return svg(w, h, body, grad("b", top, bottom))


def close_button(state):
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
            + text(68, 41 + dy, "关闭", SECONDARY + 1, fg, bold=False))
    return svg(w, h, body)


def hint(caption, icon):
    w, h = 312, 87
    icons = {
        "drop": (f'<path d="M36 26 L36 50 M27 42 L36 51 L45 42" stroke="{ACCENT}" stroke-width="2.5" fill="none" '
                 f'stroke-linecap="round" stroke-linejoin="round"/>'
                 f'<path d="M24 54 L24 60 L48 60 L48 54" stroke="{ACCENT}" stroke-width="2.5" fill="none" '
                 f'stroke-linecap="round" stroke-linejoin="round"/>'),
        "one": (f'<rect x="24" y="27" width="18" height="24" rx="3" stroke="{ACCENT}" stroke-width="2" fill="none"/>'
                f'<rect x="31" y="34" width="18" height="24" rx="3" stroke="{ACCENT}" stroke-width="2" fill="#1b2733"/>'
                f'<text x="40" y="52" font-family="{FONT}" font-size="13" font-weight="bold" fill="{ACCENT}" '
                f'text-anchor="middle">1</text>'),
        "error": (f'<circle cx="36" cy="43" r="14" stroke="{FAIL}" stroke-width="2.5" fill="none"/>'
                  f'<path d="M36 35 L36 45" stroke="{FAIL}" stroke-width="2.5" stroke-linecap="round"/>'
                  f'<circle cx="36" cy="51" r="1.8" fill="{FAIL}"/>'),
    }
    edge = FAIL if icon == "error" else ACCENT
    body = (f'<rect x="0" y="0" width="{w}" height="{h}" fill="#000000"/>'
            f'<rect x="4" y="6" width="{w - 8}" height="{h - 12}" rx="{BUBBLE_RADIUS}" fill="url(#h)" '
            f'stroke="{edge}" stroke-width="2"/>'
            + icons[icon] + text(62, 50, caption, CAPTION + 1, WHITE, bold=True, anchor="start"))
    return svg(w, h, body, grad("h", "#2a3b4d", "#1b2733"))


def background(w, h, mark=True):
    """The window's background: the rounded outline (corner ellipse 99x99 from (1, 2)) with a soft
    vertical gradient and a faint inner highlight; the product mark at the top."""
    body = (f'<rect x="1" y="2" width="{w - 1}" height="{h - 2}" rx="49.5" fill="url(#bg)"/>'
            f'<rect x="2.5" y="3.5" width="{w - 4}" height="{h - 5}" rx="48" fill="none" stroke="#ffffff" '
            f'stroke-opacity="0.10" stroke-width="1"/>')
    if mark:
        body += play_mark(w / 2 - 98, 38, 30) + (
            f'<text xml:space="preserve" x="{w / 2 - 58}" y="60" font-family="{FONT}" font-size="{TITLE}" font-weight="bold" '
            f'fill="{WHITE}">Orvan Q3<tspan font-weight="normal" fill="{GREY}"> 视频转换</tspan></text>')
    return svg(w, h, body, grad("bg", BG_TOP, BG_BOTTOM))


def main():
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

    write("background", svg(311, 464,
        f'<rect x="0" y="0" width="311" height="464" rx="{BUBBLE_RADIUS}" fill="url(#p)" '
        f'stroke="#ffffff" stroke-opacity="0.06"/>', grad("p", PANEL_TOP, PANEL_BOTTOM)))
    write("logo", svg(224, 182, player_drawing(52, 14, 1.0) + text(112, 150, "Orvan Q3", TITLE + 4, WHITE, True)))
    write("pls_input_usb", svg(275, 43,
        f'<g fill="none" stroke="{ACCENT}" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">'
        f'<rect x="10" y="13" width="22" height="14" rx="3"/><path d="M32 17 L38 17 L38 23 L32 23"/>'
        f'<path d="M15 20 L27 20"/></g>' + text(158, 28, "请连接 Orvan Q3 播放器", TITLE, WHITE, True)))
    write("title", svg(258, 80, text(129, 30, "视频转换助手", TITLE + 4, WHITE, True)
                       + text(129, 60, "一拖即转，直接存入播放器", SECONDARY + 1, GREY)))
    write("proc_top", svg(311, 23,
        f'<path d="M0 23 L0 {BUBBLE_RADIUS} A{BUBBLE_RADIUS} {BUBBLE_RADIUS} 0 0 1 {BUBBLE_RADIUS} 0 '
        f'L{311 - BUBBLE_RADIUS} 0 A{BUBBLE_RADIUS} {BUBBLE_RADIUS} 0 0 1 311 {BUBBLE_RADIUS} L311 23 Z" fill="{MUTED}"/>'
        f'<rect x="0" y="22" width="311" height="1" fill="{ACCENT}"/>'
        + text(12, 16, "播放器中的视频", SECONDARY, WHITE, True, "start")))
    write("video_list_dir", svg(87, 66,
        f'<g fill="none" stroke="#c3ccd4" stroke-width="2" stroke-linejoin="round">'
        f'<path d="M8 14 L8 56 L79 56 L79 20 L40 20 L34 12 L10 12 Z"/><path d="M8 26 L79 26"/></g>'
        f'<path d="M38 33 L52 41 L38 49 Z" fill="#c3ccd4"/>'))
    write("logo_ico", svg(75, 87, play_mark(8, 8, 59) + text(37.5, 83, "Q3", SECONDARY, GREY, True)))
    write("video_encode_begin", svg(237, 28, text(118.5, 21, "视频已就绪", TITLE, WHITE, True)))
    write("wyzbhlnn", svg(200, 26, text(100, 18, "我已准备好了，你呢？", SECONDARY + 1, GREY)))
    write("process_title1", svg(158, 28, text(79, 21, "正在转换…", TITLE, WHITE, True)))
    write("process", svg(270, 26,
        f'<rect x="2" y="6" width="266" height="14" rx="7" fill="#0d141a" stroke="#ffffff" '
        f'stroke-opacity="0.12" stroke-width="1"/>'))
    write("process_title2", svg(260, 166,
        player_drawing(70, 14, 1.0, GREY)
        + f'<path d="M200 20 L200 56 M191 47 L200 57 L209 47" stroke="{ACCENT}" stroke-width="2" fill="none" '
          f'stroke-linecap="round" stroke-linejoin="round"/>'
        + text(130, 140, "转换完成前请不要拔出播放器", SECONDARY + 1, GREY)))
    write("video_encode_end", svg(211, 28,
        f'<circle cx="56" cy="14" r="11" fill="{ACCENT}"/>'
        f'<path d="M50 14 L54.5 18.5 L62 10" stroke="#ffffff" stroke-width="2.5" fill="none" '
        f'stroke-linecap="round" stroke-linejoin="round"/>' + text(75, 21, "转换完成！", TITLE, WHITE, True, "start")))
    write("video_encode_fail", svg(211, 28,
        f'<circle cx="65" cy="14" r="11" fill="{FAIL}"/>'
        f'<path d="M60.5 9.5 L69.5 18.5 M69.5 9.5 L60.5 18.5" stroke="#ffffff" stroke-width="2.5" stroke-linecap="round"/>'
        + text(84, 21, "转换失败", TITLE, WHITE, True, "start")))
    write("complete_title1", svg(216, 27, text(108, 19, "视频已存入播放器", CAPTION, GREY)))
    # Why a conversion failed, in place of the completion line.
    for name, caption in (("fail_player_full", "播放器空间不足"), ("fail_output_refused", "无法写入播放器"),
                          ("fail_conversion", "这个视频无法转换"), ("fail_not_saved", "文件未能完整存入播放器")):
        write(name, svg(216, 27, text(108, 19, caption, CAPTION, FAIL_LIGHT)))
    write("complete_close", svg(311, 47,
        f'<rect x="24" y="0" width="263" height="1" fill="#ffffff" fill-opacity="0.12"/>'
        + text(155.5, 29, "拔下播放器前请先安全弹出", SECONDARY, GREY)))
    write("hint_drop", hint("把视频拖到这里", "drop"))
    write("hint_select_one", hint("一次只能转换一个文件", "one"))
    write("hint_format_error", hint("不支持这种文件格式", "error"))
    write("hint_no_video", hint("这个文件没有视频画面", "error"))
    write("hint_unplugged", hint("播放器已拔出，转换已停止", "error"))
    write("app_icon", svg(64, 64, play_mark(2, 2, 60)))


if __name__ == "__main__":
    main()
