"""The monitor itself: which senders it shows, their pictures, the keys,
and the loop that waits for frames, events and the clock."""
from __future__ import annotations

import time
from dataclasses import dataclass, field

import moderngl
import numpy as np
from PIL import Image

from vemo._checks import MAX_SIDE
from vemo._monitor import drawing, layout
from vemo._monitor.displays import HeadlessDisplay, WindowDisplay
from vemo._monitor.senders import FrameWatch, SenderInfo, live_senders

THUMBNAIL_INTERVAL = 1 / 30  # at most 30 frames a second of each thumbnail
FULL_VIEW_INTERVAL = 1 / 60  # the full view is bounded by the display's rate instead
LISTING_INTERVAL = 0.25      # names, rates and ages are read again this often
RECEIVE_SHARE = 0.5          # of one core, at most, spent receiving the senders in view
# A sender that changes size between the receive that reports its size and
# the one into a texture of that size is tried again this often per frame.
SIZE_ATTEMPTS = 3
TEXT = (230, 230, 230, 255)
DIM_TEXT = (150, 150, 150, 255)
SELECTED = (80, 160, 255, 255)


@dataclass
class Shown:
    """One sender in the window."""
    info: SenderInfo
    watch: FrameWatch | None  # None for a sender that cannot be received
    texture: moderngl.Texture | None = None
    has_frame: bool = False  # the texture holds a whole frame
    received: bool = False   # a frame has come since the sender appeared
    gone_since: float | None = None
    problem: str = ""

    @property
    def name(self) -> str:
        return self.info.name


@dataclass
class Options:
    size: tuple[int, int] = (1280, 720)
    sender: str | None = None
    screenshot: str | None = None
    after: float = 2.0
    linger: float = 3.0
    headless: bool = False
    verbose: bool = False


@dataclass
class State:
    shown: list[Shown] = field(default_factory=list)
    selected: int = 0
    full_view: str | None = None  # the name of the sender shown at full size


class Monitor:
    def __init__(self, options: Options) -> None:
        self.options = options
        self.state = State(full_view=options.sender)
        self.display: HeadlessDisplay | WindowDisplay
        if options.headless:
            self.display = HeadlessDisplay(options.size)
        else:
            self.display = WindowDisplay(options.size, "vemo-monitor", self.key, self.click)
        self.ctx = self.display.ctx
        self.max_side = min(MAX_SIDE, int(self.ctx.info["GL_MAX_TEXTURE_SIZE"]))
        self.painter = drawing.Painter(self.ctx)
        self.font = drawing.load_font()
        self.cells: list[layout.Cell] = []
        self.dirty = True
        self.quitting = False

    # ---- senders ---------------------------------------------------------
    def log(self, text: str) -> None:
        if self.options.verbose:
            print(f"vemo-monitor: {text}", flush=True)

    def refresh(self, now: float) -> None:
        listed = {info.name: info for info in live_senders()}
        known = {shown.name for shown in self.state.shown}
        for shown in self.state.shown:
            info = listed.get(shown.name)
            if info is not None:
                if shown.gone_since is not None:
                    self.log(f"{shown.name!r} is back")
                shown.info, shown.gone_since = info, None
            elif shown.gone_since is None:
                shown.gone_since = now
                self.log(f"{shown.name!r} went away")
        for name, info in listed.items():
            if name not in known:
                if info.name_is_utf8:
                    self.state.shown.append(Shown(info, FrameWatch(name, self.display.wake, self.interval_of(name))))
                else:
                    self.state.shown.append(Shown(info, None, problem="its name is not UTF-8: it cannot be received"))
                self.log(f"{name!r} appeared")
        linger = self.options.linger
        for shown in [s for s in self.state.shown if s.gone_since is not None and now - s.gone_since >= linger]:
            self.remove(shown)
        self.state.selected = min(self.state.selected, max(0, len(self.state.shown) - 1))
        self.dirty = True

    def remove(self, shown: Shown) -> None:
        index = self.state.shown.index(shown)
        self.state.shown.remove(shown)
        if index < self.state.selected:
            self.state.selected -= 1
        if shown.watch is not None:
            shown.watch.close()
        if shown.texture is not None:
            shown.texture.release()
        self.log(f"{shown.name!r} removed")

    def interval_of(self, name: str) -> float:
        return FULL_VIEW_INTERVAL if name == self.state.full_view else THUMBNAIL_INTERVAL

    def receive(self, shown: Shown) -> None:
        """Takes the frame that made the watch ready into the sender's texture."""
        assert shown.watch is not None
        receiver = shown.watch.receiver
        started = time.monotonic()
        try:
            for _ in range(SIZE_ATTEMPTS):
                texture = shown.texture
                if texture is None:
                    size = receiver.receive_texture(self.scratch().glo)
                else:
                    size = receiver.receive_texture(texture.glo)
                if size is None:
                    return
                if texture is not None and size == texture.size:
                    if not shown.received:
                        self.log(f"{shown.name!r} sent its first frame here ({size[0]}x{size[1]})")
                    shown.has_frame, shown.received, shown.problem = True, True, ""
                    self.dirty = True
                    return
                width, height = size
                if not (0 < width <= self.max_side and 0 < height <= self.max_side):
                    shown.problem = f"{width}x{height} is too large to show"
                    return
                if texture is not None:
                    texture.release()
                shown.texture = self.ctx.texture((width, height), 4)
                shown.has_frame = False
        finally:
            shown.watch.interval = self.interval_after(shown.name, time.monotonic() - started)
            shown.watch.taken()

    def interval_after(self, name: str, receive_seconds: float) -> float:
        """How long the watch waits before the next frame: the usual rate,
        unless receiving every sender in view that often would take more
        than RECEIVE_SHARE of the monitor's time (big frames, many senders,
        a busy machine), when each is received less often instead."""
        in_view = 1 if self.state.full_view is not None else max(1, len(self.state.shown))
        return max(self.interval_of(name), receive_seconds * in_view / RECEIVE_SHARE)

    _scratch: moderngl.Texture | None = None

    def scratch(self) -> moderngl.Texture:
        """A texture of 1x1 that a first receive reports the frame's size into."""
        if self._scratch is None:
            self._scratch = self.ctx.texture((1, 1), 4)
        return self._scratch

    # ---- input -------------------------------------------------------------
    def columns(self) -> int:
        return max(1, layout.columns_for(len(self.state.shown), *self.display.size, drawing.LINE_HEIGHT))

    def key(self, key: str) -> None:
        count = len(self.state.shown)
        if key == "q":
            self.quitting = True
        elif self.state.full_view is not None:
            if key == "escape":
                self.open(None)
        elif count:
            step = {"left": -1, "right": 1, "up": -self.columns(), "down": self.columns()}.get(key)
            if step is not None and 0 <= self.state.selected + step < count:
                self.state.selected += step
            elif key == "enter":
                self.open(self.state.shown[self.state.selected].name)
        self.dirty = True

    def click(self, x: float, y: float) -> None:
        if self.state.full_view is not None:
            return
        for index, cell in enumerate(self.cells):
            if cell.frame.contains(x, y) and index < len(self.state.shown):
                self.state.selected = index
                self.open(self.state.shown[index].name)
                return

    def open(self, name: str | None) -> None:
        self.state.full_view = name
        for shown in self.state.shown:
            if shown.watch is not None:
                shown.watch.interval = self.interval_of(shown.name)
        self.dirty = True

    # ---- drawing -------------------------------------------------------------
    def draw(self) -> None:
        size = self.display.size
        self.display.framebuffer.use()
        self.painter.begin(size)
        # The text changes a few times a second, the pictures up to 30 times:
        # the text layer is drawn again only when what it shows has changed.
        key = (size, self.state.full_view, self.state.selected,
               tuple((self.label(s), s.has_frame, s.problem) for s in self.state.shown))
        image, canvas = drawing.new_layer(size) if key != self._layer_key else (None, drawing.UNCHANGED)
        if self.state.full_view is not None:
            self.draw_full_view(size, canvas)
        else:
            self.draw_grid(size, canvas)
        self.painter.layer(image)
        self._layer_key = key
        self.dirty = False

    _layer_key: object = None

    def draw_grid(self, size: tuple[int, int], canvas: drawing.Canvas) -> None:
        self.cells = layout.grid(len(self.state.shown), *size, drawing.LINE_HEIGHT)
        if not self.state.shown:
            canvas.text((layout.MARGIN * 2, layout.MARGIN * 2), "No senders. Waiting for one to appear…",
                        font=self.font, fill=TEXT)
        for index, (shown, cell) in enumerate(zip(self.state.shown, self.cells, strict=True)):
            if index == self.state.selected:
                canvas.rectangle((cell.frame.x, cell.frame.y, cell.frame.right - 1, cell.frame.bottom - 1),
                                 outline=SELECTED, width=2)
            self.draw_picture(shown, cell.image, canvas)
            for line, text in zip(cell.lines, self.label(shown), strict=True):
                fill = DIM_TEXT if shown.gone_since is not None else TEXT
                canvas.text((line.x, line.y), layout.ellipsize(text, self.font, line.width), font=self.font, fill=fill)

    def draw_full_view(self, size: tuple[int, int], canvas: drawing.Canvas) -> None:
        name = self.state.full_view
        shown = next((s for s in self.state.shown if s.name == name), None)
        area = layout.Rect(0, 0, *size)
        bar_height = drawing.LINE_HEIGHT + layout.MARGIN
        bar = layout.Rect(0, size[1] - bar_height, size[0], bar_height)
        if shown is None:
            text = f"Waiting for {name!r} to appear…   Esc: all senders"
        else:
            self.draw_picture(shown, area, canvas)
            text = "   ".join(self.label(shown)) + "   Esc: all senders"
        canvas.rectangle((bar.x, bar.y, bar.right, bar.bottom), fill=(0, 0, 0, 160))
        canvas.text((bar.x + layout.MARGIN, bar.y + layout.MARGIN // 2),
                    layout.ellipsize(text, self.font, bar.width - 2 * layout.MARGIN), font=self.font, fill=TEXT)

    def draw_picture(self, shown: Shown, area: layout.Rect, canvas: drawing.Canvas) -> None:
        if shown.texture is not None and shown.has_frame:
            width, height = shown.texture.size
            rect = layout.fit(width, height, area)
            # Enlarged pixel for pixel, so that each shows as sent; made smaller smoothly.
            self.painter.picture(shown.texture, rect, greyed=shown.gone_since is not None,
                                 nearest=rect.width >= width)
        else:
            note = shown.problem or ("gone" if shown.gone_since is not None else "waiting for a frame…")
            canvas.text((area.x + layout.MARGIN, area.y + layout.MARGIN),
                        layout.ellipsize(note, self.font, area.width - 2 * layout.MARGIN), font=self.font,
                        fill=DIM_TEXT)

    @staticmethod
    def label(shown: Shown) -> tuple[str, str, str]:
        info = shown.info
        if shown.gone_since is not None:
            state = "gone"
        elif info.age is None:
            state = "no frame yet"
        else:
            fps = "?" if info.fps is None else f"{info.fps:.1f}"
            state = f"{fps} fps   last frame {format_age(info.age)} ago"
        return info.shown_name, f"{info.width}x{info.height}   {info.format}   {info.path}", state

    # ---- the loop ----------------------------------------------------------------
    def screenshot(self, path: str) -> None:
        width, height = self.display.size
        framebuffer = self.display.framebuffer
        pixels = np.frombuffer(framebuffer.read(viewport=(0, 0, width, height), components=3), dtype=np.uint8)
        Image.fromarray(pixels.reshape(height, width, 3)[::-1]).save(path, format="PNG")

    def run(self) -> int:
        started = time.monotonic()
        next_listing = 0.0
        last_draw = -1.0
        deadline = started + self.options.after if self.options.screenshot else None
        drawn_size = None
        while not (self.quitting or self.display.should_close()):
            now = time.monotonic()
            if self.display.size != drawn_size:  # resized: laid out again at once
                self.dirty = True
            if now >= next_listing:
                self.refresh(now)
                next_listing = now + LISTING_INTERVAL
            visible = [s for s in self.state.shown if self.state.full_view in (None, s.name)]
            for shown in visible:
                if shown.watch is not None and shown.watch.ready:
                    self.receive(shown)
            if deadline is not None and now >= deadline:
                self.draw()
                assert self.options.screenshot is not None
                self.screenshot(self.options.screenshot)
                return 0
            # Drawn at most as often as pictures may change, however many senders' frames arrive.
            redraw_interval = THUMBNAIL_INTERVAL if self.state.full_view is None else FULL_VIEW_INTERVAL
            if self.dirty and now - last_draw >= redraw_interval:
                drawn_size = self.display.size
                self.draw()
                self.display.present()
                last_draw = now
            wake_at = min(next_listing, deadline if deadline is not None else next_listing)
            if self.dirty:
                wake_at = min(wake_at, last_draw + redraw_interval)
            self.display.wait(wake_at - time.monotonic())
        return 0

    def close(self) -> None:
        for shown in self.state.shown:
            if shown.watch is not None:
                shown.watch.close()
        self.display.close()


def format_age(seconds: float) -> str:
    if seconds < 10:
        return f"{seconds:.2f} s"
    if seconds < 600:
        return f"{seconds:.0f} s"
    return f"{seconds / 60:.0f} min"
