"""Benchmark of the cost of sharing a frame through vemo.

Run `python -m bench --help` from the repository root. It measures, in one
run, a plain memory copy of a frame (the physical limit), the module's send
and receive calls, two processes sharing frames end to end, and the way a
Python user would do the same without vemo (PyOpenGL readback into a
`multiprocessing.shared_memory` block and upload on the other side).
"""
