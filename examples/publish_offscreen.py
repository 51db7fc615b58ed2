"""Publish a moderngl offscreen render as a vemo sender.

Renders a spinning triangle into a texture, headless (EGL, no window or
display needed), and sends every frame under a sender name that any vemo
receiver of the same user can follow.

    python examples/publish_offscreen.py [--name NAME] [--size 640x360] [--frames N] [--fps 60]
"""
import argparse
import math
import time
from array import array

import _vemo_core
import moderngl

VERTEX_SHADER = """
#version 330 core
in vec2 position;
in vec3 color;
uniform float angle;
out vec3 v_color;
void main() {
    mat2 rotation = mat2(cos(angle), sin(angle), -sin(angle), cos(angle));
    gl_Position = vec4(rotation * position, 0.0, 1.0);
    v_color = color;
}
"""
FRAGMENT_SHADER = """
#version 330 core
in vec3 v_color;
out vec4 color;
void main() { color = vec4(v_color, 1.0); }
"""


def main() -> None:
    parser = argparse.ArgumentParser(description="Publish an offscreen render through vemo.")
    parser.add_argument("--name", default="vemo offscreen example")
    parser.add_argument("--size", default="640x360", help="WIDTHxHEIGHT")
    parser.add_argument("--frames", type=int, default=0, help="frames to send; 0 runs until Ctrl+C")
    parser.add_argument("--fps", type=float, default=60.0)
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.lower().split("x"))

    # A headless context; in an application with a window, use its context instead.
    ctx = moderngl.create_standalone_context(backend="egl")
    texture = ctx.texture((width, height), 4)  # RGBA8; level 0 must be exactly the sender's size
    framebuffer = ctx.framebuffer(color_attachments=[texture])
    program = ctx.program(vertex_shader=VERTEX_SHADER, fragment_shader=FRAGMENT_SHADER)
    triangle = ctx.buffer(array("f", [
        # x, y, red, green, blue
        0.0, 0.8, 1.0, 0.2, 0.2,
        -0.7, -0.5, 0.2, 1.0, 0.2,
        0.7, -0.5, 0.2, 0.2, 1.0,
    ]))
    vao = ctx.vertex_array(program, [(triangle, "2f 3f", "position", "color")])

    # The sender is registered with its first successful send_texture.
    sender = _vemo_core.SenderWrapper(args.name, width, height)
    frame = 0
    try:
        while args.frames == 0 or frame < args.frames:
            framebuffer.use()
            ctx.clear(0.1, 0.1, 0.1, 1.0)
            program["angle"].value = frame * 0.02 * math.pi
            vao.render()
            sender.send_texture(texture.glo)  # reads the texture in this context: no copy by hand
            frame += 1
            if frame == 1:
                print(f"publishing {args.name!r} at {width}x{height}; Ctrl+C stops", flush=True)
            if frame % 120 == 0:
                print(f"{frame} frames, {sender.get_fps():.1f} fps, "
                      f"last send {sender.get_last_send_time_ms():.2f} ms", flush=True)
            time.sleep(1.0 / args.fps if args.fps > 0 else 0)
    except KeyboardInterrupt:
        pass
    finally:
        sender.release()  # withdraws the sender at once, rather than when the process ends


if __name__ == "__main__":
    main()
