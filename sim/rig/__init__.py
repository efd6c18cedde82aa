"""Shared pieces of the simulated rig: scenario loading, the simulated phone and its images."""
