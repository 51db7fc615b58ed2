"""The references the measurements are judged against, measured in the same run."""
