"""Receive a vemo sender into a glfw window and draw it.

Follows the sender NAME, or without --sender the active sender (the one that
started most recently). The window takes the sender's size, and follows it
when the sender changes size.

    python examples/receive_glfw_window.py [--sender NAME] [--frames N]
"""
import argparse
import time

import _vemo_core
import glfw
import moderngl

# Draws the received texture over the whole window, pixel for pixel at 1:1.
VERTEX_SHADER = """
#version 330 core
out vec2 uv;
void main() {
    vec2 corner = vec2(float((gl_VertexID & 1) << 2), float((gl_VertexID & 2) << 1));
    uv = corner * 0.5;
    gl_Position = vec4(corner - 1.0, 0.0, 1.0);
}
"""
FRAGMENT_SHADER = """
#version 330 core
uniform sampler2D frame;
in vec2 uv;
out vec4 color;
void main() { color = vec4(texture(frame, uv).rgb, 1.0); }
"""


def main() -> None:
    parser = argparse.ArgumentParser(description="Show a vemo sender in a window.")
    parser.add_argument("--sender", default="", help="sender name; empty follows the active sender")
    parser.add_argument("--frames", type=int, default=0, help="frames to show; 0 runs until the window closes")
    args = parser.parse_args()

    if not glfw.init():
        raise SystemExit("glfw could not start: is there a display (DISPLAY)?")
    glfw.window_hint(glfw.CONTEXT_VERSION_MAJOR, 3)
    glfw.window_hint(glfw.CONTEXT_VERSION_MINOR, 3)
    glfw.window_hint(glfw.OPENGL_PROFILE, glfw.OPENGL_CORE_PROFILE)
    glfw.window_hint(glfw.RESIZABLE, False)
    window = glfw.create_window(320, 240, "vemo: waiting for a sender", None, None)
    if not window:
        raise SystemExit("glfw could not open a window with an OpenGL 3.3 core context")
    glfw.make_context_current(window)  # vemo works in the context current on this thread
    ctx = moderngl.create_context()
    program = ctx.program(vertex_shader=VERTEX_SHADER, fragment_shader=FRAGMENT_SHADER)
    quad = ctx.vertex_array(program, [])

    receiver = _vemo_core.ReceiverWrapper(args.sender)
    texture = None
    shown = 0
    while not glfw.window_should_close(window) and (args.frames == 0 or shown < args.frames):
        glfw.poll_events()
        if texture is None:
            if not receiver.query_sender_info():
                time.sleep(0.05)  # no such sender yet
                continue
            texture = ctx.texture((receiver.get_width(), receiver.get_height()), 4)
        try:
            size = receiver.receive_texture(texture.glo)
        except RuntimeError:
            time.sleep(0.05)  # the sender has not sent yet, or has gone: keep the last picture
            continue
        if size != texture.size:
            # The sender changed size: nothing was copied. Make a texture of the new size.
            texture.release()
            texture = ctx.texture(size, 4)
            continue
        if glfw.get_window_size(window) != size:
            glfw.set_window_size(window, *size)
            glfw.set_window_title(window, f"vemo: {receiver.get_active_sender()}")
            print(f"showing {receiver.get_active_sender()!r} at {size[0]}x{size[1]}", flush=True)
        texture.filter = (moderngl.NEAREST, moderngl.NEAREST)
        ctx.screen.use()
        ctx.viewport = (0, 0, *glfw.get_framebuffer_size(window))
        texture.use(0)
        quad.render(mode=moderngl.TRIANGLES, vertices=3)
        glfw.swap_buffers(window)
        shown += 1
    glfw.terminate()


if __name__ == "__main__":
    main()
