"""A sender or receiver in a process of its own, each with its own headless
OpenGL context, driven by the end-to-end tests through stdin and stdout.

    e2e_peer.py send NAME FORMAT WIDTH HEIGHT SEED
        Commands, one per line on stdin; each is answered with one line:
          frame [COUNT]      send the next COUNT frames  -> "sent LAST"
          stream INTERVAL_MS send frames until "stop"    -> "streaming", then "streamed LAST"
          resize WIDTH HEIGHT  later frames at this size -> "resized"
          release            withdraw the sender         -> "released"
          wrong-size         send a texture one pixel wider than the sender
                                                         -> "refused MESSAGE" or "accepted"
        A refused send answers "error MESSAGE". End of stdin ends the process.

    e2e_peer.py receive NAME FORMAT SEED UNTIL_FRAME TIMEOUT_S
        Prints "ready", receives and checks frames until one >= UNTIL_FRAME,
        then prints "result JSON" with what it saw.
"""
from __future__ import annotations

import json
import queue
import sys
import threading

import _vemo_core
import moderngl
from e2e_frames import FORMATS, gl_state, pattern


def say(line: str) -> None:
    print(line, flush=True)


def stdin_lines() -> queue.Queue[str | None]:
    lines: queue.Queue[str | None] = queue.Queue()

    def pump():
        for line in sys.stdin:
            lines.put(line.strip())
        lines.put(None)

    threading.Thread(target=pump, daemon=True).start()
    return lines


class Sender:
    def __init__(self, ctx, name, fmt, width, height, seed):
        self.ctx, self.fmt, self.seed = ctx, fmt, seed
        self.wrapper = _vemo_core.SenderWrapper(name, width, height)
        self.texture = fmt.texture(ctx, (width, height))
        self.frame = 0

    def resize(self, width, height):
        name = self.wrapper.get_name()
        self.wrapper.release()
        self.wrapper = _vemo_core.SenderWrapper(name, width, height)
        self.texture.release()
        self.texture = self.fmt.texture(self.ctx, (width, height))

    def send_wrong_size(self):
        width, height = self.texture.size
        wider = self.fmt.texture(self.ctx, (width + 1, height))
        try:
            self.wrapper.send_texture(wider.glo)
            return "accepted"
        except RuntimeError as refusal:
            return f"refused {refusal}"
        finally:
            wider.release()

    def send_next(self):
        width, height = self.texture.size
        frame = self.frame + 1
        self.texture.write(pattern(self.fmt, width, height, frame, self.seed).tobytes())
        state_before = gl_state()
        if self.wrapper.send_texture(self.texture.glo) is not True:
            raise RuntimeError("send_texture returned something other than True")
        if gl_state() != state_before:
            raise RuntimeError(f"send_texture changed OpenGL state: {state_before} -> {gl_state()}")
        self.frame = frame


def run_sender(name, format_name, width, height, seed):
    ctx = moderngl.create_standalone_context(backend="egl")
    sender = Sender(ctx, name, FORMATS[format_name], int(width), int(height), int(seed))
    commands = stdin_lines()
    while (line := commands.get()) is not None:
        word, *args = line.split()
        try:
            if word == "frame":
                for _ in range(int(args[0]) if args else 1):
                    sender.send_next()
                say(f"sent {sender.frame}")
            elif word == "stream":
                interval = float(args[0]) / 1000
                say("streaming")
                while sender.frame < sender.fmt.max_frame:
                    sender.send_next()
                    try:
                        if commands.get(timeout=interval) in ("stop", None):
                            break
                    except queue.Empty:
                        pass
                say(f"streamed {sender.frame}")
            elif word == "resize":
                sender.resize(int(args[0]), int(args[1]))
                say("resized")
            elif word == "wrong-size":
                say(sender.send_wrong_size())
            elif word == "release":
                sender.wrapper.release()
                say("released")
            else:
                say(f"error unknown command {line!r}")
        except (RuntimeError, ValueError) as error:
            say(f"error {error}")


def run_receiver(name, format_name, seed, until_frame, timeout):
    from e2e_receiving import CheckingReceiver

    ctx = moderngl.create_standalone_context(backend="egl")
    receiver = CheckingReceiver(ctx, FORMATS[format_name], name, int(seed))
    say("ready")
    result = {"frames": receiver.frames, "sizes": receiver.reported_sizes}
    try:
        receiver.wait_for_frame(int(until_frame), float(timeout), interval=0.001)
    except (AssertionError, TimeoutError) as error:  # FrameMismatch is one
        result["error"] = f"{type(error).__name__}: {error}"
    result["active_sender"] = receiver.wrapper.get_active_sender()
    say("result " + json.dumps(result))


if __name__ == "__main__":
    role, *arguments = sys.argv[1:]
    {"send": run_sender, "receive": run_receiver}[role](*arguments)
