import sys

from bench.cli import main

if __name__ == "__main__":
    if sys.argv[1:2] == ["network"]:  # vemo-bridge across network namespaces: bench/measure/network.py
        from bench.measure.network import main as network

        sys.exit(network(sys.argv[2:]))
    if sys.argv[1:2] == ["flood"]:  # a memory receiver while another user floods the sender's sockets
        from bench.measure.flood import main as flood

        sys.exit(flood(sys.argv[2:]))
    sys.exit(main())
