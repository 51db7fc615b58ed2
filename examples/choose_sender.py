"""List the live vemo senders, choose one and receive a frame from it.

Without arguments it prints the senders and asks for a number; --pick NAME
chooses without asking (for scripts). The frame received is saved as a PNG.

    python examples/choose_sender.py [--pick NAME] [--output frame.png]
"""
import argparse
import sys

import _vemo_core
import moderngl
from PIL import Image


def choose(names):
    for number, name in enumerate(names, start=1):
        print(f"{number:3}  {name}")
    while True:
        answer = input(f"sender number (1-{len(names)}): ").strip()
        if answer.isdigit() and 1 <= int(answer) <= len(names):
            return names[int(answer) - 1]
        print("no sender has that number")


def main() -> int:
    parser = argparse.ArgumentParser(description="Choose a vemo sender and save one frame of it.")
    parser.add_argument("--pick", help="the sender's name, instead of asking")
    parser.add_argument("--output", default="frame.png")
    args = parser.parse_args()

    ctx = moderngl.create_standalone_context(backend="egl")
    receiver = _vemo_core.ReceiverWrapper()  # no name yet: it would follow the active sender
    names = receiver.get_sender_list()       # in the order the senders started
    if not names:
        print("no senders are running (for this user)", file=sys.stderr)
        return 1
    name = args.pick if args.pick is not None else choose(names)
    if name not in names:
        print(f"no sender {name!r}; running: {', '.join(names)}", file=sys.stderr)
        return 1

    receiver.select_sender(name)              # from now on it follows this sender only
    if not receiver.query_sender_info():      # learns the size without receiving
        print(f"sender {name!r} has gone", file=sys.stderr)
        return 1
    texture = ctx.texture((receiver.get_width(), receiver.get_height()), 4)
    try:
        width, height = receiver.receive_texture(texture.glo)
        if (width, height) != texture.size:   # it changed size in between: nothing was copied
            texture.release()
            texture = ctx.texture((width, height), 4)
            width, height = receiver.receive_texture(texture.glo)
    except RuntimeError as error:             # e.g. the sender stopped a moment ago
        print(f"could not receive from {name!r}: {error}", file=sys.stderr)
        return 1

    # OpenGL's first row is the bottom one; images start at the top.
    image = Image.frombytes("RGBA", (width, height), texture.read()).transpose(Image.Transpose.FLIP_TOP_BOTTOM)
    image.save(args.output)
    print(f"saved a {width}x{height} frame of {name!r} as {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
