"""Turning one run into figures: records, goals, the table, the chart, the JSON."""
