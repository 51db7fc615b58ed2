"""What is measured: each measurement of a run, and the processes it starts."""
