"""What the benchmarks make of what they measure."""


def percentile(values, share):
    """The value below which `share` (0.99: 99 %) of the values lie, by rank."""
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


# What a run of sessions gives in a benchmark's progress line, by name.
_SESSION_FIGURES = {
    "whole": lambda run: f"{run['whole']}/{run['sessions']} whole",
    "rate": lambda run: f"{run['per_second']:.0f} sessions/s",
    "menu": lambda run: f"menu median {run['menu_median'] * 1000:.2f} ms, p99 {run['menu_p99'] * 1000:.2f} ms",
    "balancer": lambda run: f"balancer CPU {run['balancer_ms']:.3f} ms a session",
}


def session_figures(run, *names):
    """A run of sessions' figures named (whole, rate, menu, balancer), in that
    order, as one progress line gives them."""
    return ", ".join(_SESSION_FIGURES[name](run) for name in names)
