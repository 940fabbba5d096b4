"""A server's whole process tree, as the bench probes measure it."""

import os


def tree_pids(root):
    """The process and all its descendants: a forking server's session processes may hang
    below one another (or below a subreaper) rather than below the server's first process."""
    pids, todo = [], [root]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        try:
            for task in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/children" % (pid, task)) as children:
                    todo += [int(child) for child in children.read().split()]
        except OSError:
            pass
    return pids


def tree_pss_kb(root):
    """Proportional set size of the server's whole process tree, in KiB."""
    total = 0
    for pid in tree_pids(root):
        try:
            with open("/proc/%d/smaps_rollup" % pid) as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def tree_ticks(root):
    """CPU ticks the tree has used: each live member's own and those of the members it reaped
    (below a subreaper every member that ended was reaped by a live one)."""
    total = 0
    for pid in tree_pids(root):
        try:
            with open("/proc/%d/stat" % pid) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # utime, stime, cutime, cstime: fields 14 to 17, here after the name.
        total += sum(int(value) for value in fields[11:15])
    return total


if __name__ == "__main__":
    # "ticks PID": what a client prints at the marks of a transfer.
    import sys
    if len(sys.argv) == 3 and sys.argv[1] == "ticks":
        print("C %d" % tree_ticks(int(sys.argv[2])))
    else:
        sys.exit("usage: proc_tree.py ticks PID")
