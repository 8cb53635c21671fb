"""What the benchmarks make of what they measure."""


def percentile(values, share):
    """The value below which `share` (0.99: 99 %) of the values lie, by rank."""
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]
