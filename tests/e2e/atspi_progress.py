"""Follows the installer's progress bar in the accessibility tree (AT-SPI), as a screen reader
sees it, and prints each change as "<name> <value>" until the time is up or the bar is gone."""
import sys
import time

import pyatspi


def progress_bars(node, depth=0):
    try:
        if node.getRoleName() == "progress bar":
            yield node
        if depth < 40:
            for index in range(node.childCount):
                child = node.getChildAtIndex(index)
                if child is not None:
                    yield from progress_bars(child, depth + 1)
    except Exception:  # a node that went away while it was read
        return


def main():
    application, seconds = sys.argv[1], float(sys.argv[2])
    deadline = time.time() + seconds
    last = None
    while time.time() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            app = desktop.getChildAtIndex(index)
            if app is None or app.name != application:
                continue
            for bar in progress_bars(app):
                try:
                    value = bar.queryValue().currentValue
                except Exception:
                    continue
                seen = f"{bar.name} {value:g}"
                if seen != last:
                    print(seen, flush=True)
                    last = seen
        time.sleep(0.1)


main()
