"""The speed and soundness goals, evaluated on the figures of one run.
Each comes out as pass, miss, or n/a when the run did not measure it; none
is ever asserted."""
from __future__ import annotations

from bench.stats import median_of, ratio

MEMCPY_FACTOR = 1.2
RATE_FACTOR = 1.5
LATENCY_SLACK_MS = 1.0
# What counts as growth over a run: allocator and driver caches settle in
# steps of pages, a leak of even 100 bytes a frame crosses this in 10,000.
RSS_GROWTH_LIMIT_BYTES = 1 << 20

GOAL_SIZES = ("1920x1080_rgba8", "3840x2160_rgba8")
RATE_SIZE = "3840x2160_rgba8"


def _goal(name: str, status: str, value: str, limit: str) -> dict:
    return {"goal": name, "status": status, "value": value, "limit": limit}


def _not_measured(name: str, limit: str, why: str = "not measured") -> dict:
    return _goal(name, "n/a", why, limit)


def _at_most(value: float | None, limit: float) -> str:
    return "n/a" if value is None else ("pass" if value <= limit else "miss")


def evaluate(results: dict) -> list[dict]:
    by_key = {c["key"]: c for c in results["configs"]}
    goals = []
    # Each call is judged twice: timed one at a time with a memcpy between
    # calls (the frame's memory is then cold while the memcpy's is warm), and
    # while streaming between two processes.
    for key in GOAL_SIZES:
        config = by_key.get(key)
        for call, prefix, where in (("send", "", ""), ("receive", "", ""),
                                    ("send", "e2e_", " while streaming"),
                                    ("receive", "e2e_", " while streaming")):
            name = f"{call} <= {MEMCPY_FACTOR} x memcpy{where} at {key}"
            limit = f"<= {MEMCPY_FACTOR:.2f}"
            if config is None:
                goals.append(_not_measured(name, limit))
                continue
            value = config["ratios"].get(f"{prefix}{call}_over_memcpy")
            goals.append(_goal(name, _at_most(value, MEMCPY_FACTOR),
                               "n/a" if value is None else f"{value:.2f}", limit))

    config = by_key.get(RATE_SIZE)
    name = f"end-to-end rate >= {RATE_FACTOR} x the usual way at {RATE_SIZE}, no torn frame"
    limit = f">= {RATE_FACTOR:.2f}, 0 torn"
    if config is None:
        goals.append(_not_measured(name, limit))
    else:
        value = config["ratios"].get("e2e_rate_over_usual")
        ours = config["e2e"].get("vemo", {})
        # A failed receive that leaves the texture torn shows the user a
        # torn frame just the same.
        torn = None if ours.get("torn_frames") is None else \
            ours["torn_frames"] + ours.get("torn_after_failed_receive", 0)
        status = "n/a" if value is None or torn is None else (
            "pass" if value >= RATE_FACTOR and torn == 0 else "miss")
        shown = "n/a" if value is None else f"{value:.2f}, {torn} torn"
        goals.append(_goal(name, status, shown, limit))

    for config in results["configs"]:
        ours = config["e2e"].get("vemo", {})
        name = f"median latency <= send + receive + {LATENCY_SLACK_MS:g} ms at {config['key']}"
        latency = median_of(ours.get("latency_ms"))
        send, receive = median_of(ours.get("send_ms")), median_of(ours.get("receive_ms"))
        if latency is None or send is None or receive is None:
            goals.append(_not_measured(name, "send + receive + 1 ms"))
            continue
        bound = send + receive + LATENCY_SLACK_MS
        goal = _goal(name, _at_most(latency, bound), f"{latency:.2f} ms", f"<= {bound:.2f} ms")
        goal["ratio_to_limit"] = latency / bound
        goals.append(goal)

    memory = results.get("memory") or {}
    frames = memory.get("frames_sent")
    name = f"no memory growth over {frames or 'the'} frames (each side)"
    limit = f"< {RSS_GROWTH_LIMIT_BYTES >> 20} MiB"
    sides = [memory.get("sender_rss"), memory.get("receiver_rss")]
    if any(side is None for side in sides):
        goals.append(_not_measured(name, limit, memory.get("error") or "not measured"))
    else:
        growths = [side["growth_bytes"] for side in sides]
        status = "pass" if max(growths) < RSS_GROWTH_LIMIT_BYTES else "miss"
        shown = "sender {:+.0f} KiB, receiver {:+.0f} KiB".format(*(g / 1024 for g in growths))
        goals.append(_goal(name, status, shown, limit))
    return goals


def ratios_of(config: dict) -> dict:
    calls = config["calls"]
    ours, usual = calls.get("vemo", {}), calls.get("usual", {})
    # Each path against the copies timed between its own calls.
    memcpy, usual_memcpy = median_of(ours.get("memcpy_ms")), median_of(usual.get("memcpy_ms"))
    e2e_ours, e2e_usual = config["e2e"].get("vemo", {}), config["e2e"].get("usual", {})
    return {
        "send_over_memcpy": ratio(median_of(ours.get("send_ms")), memcpy),
        "receive_over_memcpy": ratio(median_of(ours.get("receive_ms")), memcpy),
        "send_over_shm_memcpy": ratio(median_of(ours.get("send_ms")), median_of(ours.get("shm_memcpy_ms"))),
        # The same calls while streaming between two processes, where nothing
        # runs between them to evict the frame's memory from the caches: set
        # against the same warm memcpy.
        "e2e_send_over_memcpy": ratio(median_of(e2e_ours.get("send_ms")), memcpy),
        "e2e_receive_over_memcpy": ratio(median_of(e2e_ours.get("receive_ms")), memcpy),
        "usual_send_over_memcpy": ratio(median_of(usual.get("send_ms")), usual_memcpy),
        "usual_receive_over_memcpy": ratio(median_of(usual.get("receive_ms")), usual_memcpy),
        "e2e_rate_over_usual": rate_ratio(e2e_ours, e2e_usual),
    }


def rate_ratio(ours: dict, usual: dict) -> float | None:
    """Median over rounds of our delivered rate over the usual way's in the
    same round: each pair ran back to back, under the same load."""
    pairs = [ratio(a["delivered_fps"], b["delivered_fps"])
             for a, b in zip(ours.get("rounds", []), usual.get("rounds", []))]
    pairs = [p for p in pairs if p is not None]
    if not pairs:
        return None
    pairs.sort()
    middle = len(pairs) // 2
    return pairs[middle] if len(pairs) % 2 else (pairs[middle - 1] + pairs[middle]) / 2
