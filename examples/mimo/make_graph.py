#!/usr/bin/env python3
"""Writes graph_small.json and graph_large.json, the receiver's graph for each preset.

Usage: PYTHONPATH=python python3 examples/mimo/make_graph.py   (from the repository's root)

Every task is released by the dependency counts exactly when its inputs are complete (the
README's "The graph" explains each edge). Tasks pass the frame id; the data stays in the run
object's frame ring.
"""
import os
import sys

from arvex import Graph, barrier, dep, f64, instance_index, ref, res, string, u64

HERE = os.path.dirname(os.path.abspath(__file__))

# The DSP presets (dsp/mimo_config.cpp): antennas M, users K, data symbols D, data subcarriers
# S, zero-forcing block, packet bytes (16 + 4 N).
PRESETS = {
    "small": dict(M=8, K=4, D=4, S=192, block=16, packet_bytes=1040, port=47100, sockets=2),
    "large": dict(M=32, K=8, D=12, S=768, block=32, packet_bytes=4112, port=47200, sockets=4),
}


def build(preset: str, snr_db: float = 30.0, seed: int = 1, ring_frames: int = 0, frame_set: int = 64) -> Graph:
    p = PRESETS[preset]
    m, k, d = p["M"], p["K"], p["D"]
    blocks = p["S"] // p["block"]
    packets = m * (k + d)
    # A gather is released only once all its inputs are in when it has more instances than
    # the gathered node has (fewer would be released one by one as inputs arrive).
    assert blocks > k, "zf must have more instances than chanest"

    g = Graph()
    run = g.init("run", function="mimo_run",
                 args=[string(preset), f64(snr_db), u64(seed), u64(ring_frames), u64(frame_set)])
    network = g.network(num_sockets=p["sockets"], packet_length=p["packet_bytes"], frame_packets=packets,
                        address="127.0.0.1", start_port=p["port"], extract_packet_func="mimo_packet",
                        id_function="frame_id_u64le", index_function="packet_index_u32le")
    fft = g.node("fft", "mimo_fft", factor=packets, args=[res(network, "0"), ref(run)])
    # Instance k waits for exactly pilot symbol k's M packets (the barrier group) and reads the
    # frame id from the first of them (offset 0 + k times group_by).
    chanest = g.node("chanest", "mimo_chanest", factor=k, group_size=1,
                     args=[res(fft, "0"), barrier(fft, f"0-{k * m - 1}", group_by=m), instance_index(), ref(run)])
    # Each block reads all K estimates (starting at its own index and wrapping around: the
    # values are only frame ids, so their order does not matter).
    zf = g.node("zf", "mimo_zf", factor=blocks, args=[res(chanest, f"0-{k - 1}"), instance_index(), ref(run)])
    # The data symbols' packets reach the equalisers through here: every zf block and every
    # packet done, one task.
    ready = g.node("ready", "mimo_ready", args=[res(zf, f"0-{blocks - 1}"), dep(fft, f"0-{packets - 1}"), ref(run)])
    equalise = g.node("equalise", "mimo_equalise", factor=d * blocks, args=[res(ready, "0"), instance_index(), ref(run)])
    g.node("check", "mimo_check", args=[res(equalise, f"0-{d * blocks - 1}"), ref(run)])
    g.post_node("report", "mimo_report", args=[ref(run)])
    return g


def main() -> int:
    for preset in PRESETS:
        build(preset).to_json(os.path.join(HERE, f"graph_{preset}.json"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
