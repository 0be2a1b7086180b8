"""examples/plot_example.py draws the example clustering; run here so that it cannot rot."""
import os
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
