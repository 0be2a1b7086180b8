"""examples/plot_example.py draws the example clustering, and the README's Python example runs (its asserts
included); run here so that they cannot rot."""
import os
import re
import subprocess
import sys

import matplotlib.image
import numpy as np

from conftest import SOURCE_DIR


def test_the_example_picture_is_drawn(tmp_path):
    out = tmp_path / "example.png"
    subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "examples", "plot_example.py"), "--output", str(out)],
                   check=True, capture_output=True, env=dict(os.environ, MPLBACKEND="Agg"))
    picture = matplotlib.image.imread(out)
    assert picture.shape[:2] == (500, 600)
    # The four clusters appear in the first four colours of matplotlib's tab10 map.
    pixels = {tuple(p) for p in np.round(picture[:, :, :3] * 255).astype(int).reshape(-1, 3)}
    tab10 = [(31, 119, 180), (255, 127, 14), (44, 160, 44), (214, 39, 40)]
    for colour in tab10:
        assert any(max(abs(a - b) for a, b in zip(colour, p)) <= 2 for p in pixels), colour


def test_the_readme_python_example_runs(monkeypatch):
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        section = f.read().split("## From Python", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert blocks
    monkeypatch.chdir(SOURCE_DIR)
    for block in blocks:
        exec(compile(block, "README.md", "exec"), {})
