#!/usr/bin/env python3
"""Benchmark tool: prints N short lines (default 100000) as fast as it can; every thousandth
is a found-ad line. Other arguments are ignored, so it can stand in for the ad finder:

  flood_tool.py [N] [ad finder options…]
"""
import sys

import tavro_sim_tool as sim


def main():
    first = sys.argv[1] if len(sys.argv) > 1 else ""
    sim.flood(int(first) if first.isdigit() else 100000)
    return 0


if __name__ == "__main__":
    sim.run(main)
