"""Where the monitor draws: a glfw window, or (for --screenshot without a
display) a framebuffer of an EGL context with no window at all."""
from __future__ import annotations

import threading
from collections.abc import Callable
from typing import Any

import glfw
import moderngl

# What the window tells the monitor: a key, or a click at a pixel.
KeyHandler = Callable[[str], None]
ClickHandler = Callable[[float, float], None]


class HeadlessDisplay:
    """An offscreen framebuffer; wake() ends wait() at once."""

    def __init__(self, size: tuple[int, int]) -> None:
        self.ctx = moderngl.create_standalone_context(backend="egl")  # type: ignore[arg-type]
        self._framebuffer = self.ctx.simple_framebuffer(size, components=4)
        self._woken = threading.Event()

    @property
    def size(self) -> tuple[int, int]:
        return self._framebuffer.size

    @property
    def framebuffer(self) -> moderngl.Framebuffer:
        return self._framebuffer

    def should_close(self) -> bool:
        return False

    def wake(self) -> None:
        self._woken.set()

    def wait(self, timeout: float) -> None:
        self._woken.wait(max(0.0, timeout))
        self._woken.clear()

    def present(self) -> None:
        pass

    def close(self) -> None:
        self._framebuffer.release()
        self.ctx.release()


class WindowDisplay:
    """A glfw window; its events and wake() end wait()."""

    def __init__(self, size: tuple[int, int], title: str, on_key: KeyHandler, on_click: ClickHandler) -> None:
        if not glfw.init():
            raise RuntimeError("no window can be opened (glfw could not start: is DISPLAY set?)")
        glfw.window_hint(glfw.CONTEXT_VERSION_MAJOR, 3)
        glfw.window_hint(glfw.CONTEXT_VERSION_MINOR, 3)
        glfw.window_hint(glfw.OPENGL_PROFILE, glfw.OPENGL_CORE_PROFILE)
        self._window = glfw.create_window(size[0], size[1], title, None, None)
        if not self._window:
            glfw.terminate()
            raise RuntimeError("the window could not be opened with an OpenGL 3.3 context")
        glfw.make_context_current(self._window)
        glfw.swap_interval(1)  # the display's rate bounds how often it is drawn
        self.ctx = moderngl.create_context()
        names = {glfw.KEY_LEFT: "left", glfw.KEY_RIGHT: "right", glfw.KEY_UP: "up", glfw.KEY_DOWN: "down",
                 glfw.KEY_ENTER: "enter", glfw.KEY_KP_ENTER: "enter", glfw.KEY_ESCAPE: "escape", glfw.KEY_Q: "q"}

        def key(_window: Any, code: int, _scancode: int, action: int, _mods: int) -> None:
            if action in (glfw.PRESS, glfw.REPEAT) and code in names:
                on_key(names[code])

        def button(window: Any, which: int, action: int, _mods: int) -> None:
            if which == glfw.MOUSE_BUTTON_LEFT and action == glfw.PRESS:
                x, y = glfw.get_cursor_pos(window)
                # Cursor positions are in screen coordinates; pictures are laid out in pixels.
                (width, height), (fb_w, fb_h) = glfw.get_window_size(window), glfw.get_framebuffer_size(window)
                on_click(x * fb_w / max(1, width), y * fb_h / max(1, height))

        def resized(_window: Any, _width: int, _height: int) -> None:
            pass  # the event alone ends wait(); the monitor lays out again at the new size

        self._callbacks = (key, button, resized)  # kept: glfw holds them weakly through ctypes
        glfw.set_key_callback(self._window, key)
        glfw.set_mouse_button_callback(self._window, button)
        glfw.set_framebuffer_size_callback(self._window, resized)

    @property
    def size(self) -> tuple[int, int]:
        width, height = glfw.get_framebuffer_size(self._window)
        return max(1, width), max(1, height)

    @property
    def framebuffer(self) -> moderngl.Framebuffer:
        return self.ctx.screen

    def should_close(self) -> bool:
        return bool(glfw.window_should_close(self._window))

    def wake(self) -> None:
        glfw.post_empty_event()

    def wait(self, timeout: float) -> None:
        if timeout > 0:
            glfw.wait_events_timeout(timeout)
        else:
            glfw.poll_events()

    def present(self) -> None:
        glfw.swap_buffers(self._window)

    def close(self) -> None:
        self.ctx.release()
        glfw.destroy_window(self._window)
        glfw.terminate()
