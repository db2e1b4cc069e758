"""Side-by-side timing: ours and an anchor in the same process, same data.

`compare(name, ours, anchor)` runs each callable `repeats` times, alternating
the two (after one warm-up call each), takes the median wall times and prints
one line with both medians and the speed ratio anchor/ours (> 1 means we are
faster). Never a pass/fail check.
"""
import statistics
import time


def median_time(fn, repeats=7):
    fn()  # warm-up: first-use allocations, lazy pools, caches
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def cpu_median(fn, repeats=7):
    """Median process CPU time (all threads) of fn after one warm-up call:
    steadier than wall time on a loaded machine, and fair to work spread over
    the pool."""
    fn()
    times = []
    for _ in range(repeats):
        t0 = time.process_time()
        fn()
        times.append(time.process_time() - t0)
    return statistics.median(times)


def compare(name, ours, anchor, anchor_name="anchor", repeats=7, cpu=False):
    # Calls alternate (ours, anchor, ours, ...) so that both medians come from
    # the same stretch of machine time: on a shared virtual machine the speed
    # drifts over seconds, and timing one side entirely before the other
    # skewed ratios by 2x between runs.
    # With cpu=True the same calls also give process CPU-time medians (all
    # threads) and their ratio on a second line: when other work shares the
    # cores, wall-time ratios swing with the load, CPU-time ratios much less.
    ours()
    anchor()
    times_ours, times_anchor = [], []
    cpu_ours, cpu_anchor = [], []
    for _ in range(repeats):
        for fn, times, cpus in ((ours, times_ours, cpu_ours), (anchor, times_anchor, cpu_anchor)):
            c0 = time.process_time()
            t0 = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
            cpus.append(time.process_time() - c0)
    t_ours = statistics.median(times_ours)
    t_anchor = statistics.median(times_anchor)
    ratio = t_anchor / t_ours if t_ours > 0 else float("inf")
    print(f"{name:<48} ours {t_ours * 1e3:10.3f} ms   {anchor_name} {t_anchor * 1e3:10.3f} ms"
          f"   speed-up x{ratio:.2f}")
    if cpu:
        c_ours, c_anchor = statistics.median(cpu_ours), statistics.median(cpu_anchor)
        c_ratio = c_anchor / c_ours if c_ours > 0 else float("inf")
        print(f"{'    CPU time':<48} ours {c_ours * 1e3:10.3f} ms   {anchor_name} "
              f"{c_anchor * 1e3:10.3f} ms   speed-up x{c_ratio:.2f}")
    return ratio
