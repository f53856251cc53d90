"""Helpers of the load benchmark: processes, measurements and the report."""
