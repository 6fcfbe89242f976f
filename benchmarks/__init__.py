"""Benchmarks of vantrel.native.linear_regressor_pseudo_huber_fast.

Run ``./scripts/bench`` (or ``python -m benchmarks`` inside the project's environment).
"""
