"""
A fit over memory-mapped files, with progress
=============================================

:func:`vantrel.fit_chunks` fits a data set stored as a sequence of ``.npy`` files, one
file in memory at a time: each pass of the solver maps the files copy-on-write (nothing is
ever written to them) and reads them one after another. ``progress=True`` shows a bar of
the items of each pass, with the iteration and the objective (tqdm, the ``progress``
extra), on stderr.
"""

import contextlib
import io
import pathlib
import tempfile

import matplotlib.pyplot as plt
import numpy as np

import vantrel

TRUE = np.array([0.5, -1.0, 2.0, 0.25])  # A[0, 0..2], b[0]
folder = pathlib.Path(tempfile.mkdtemp(prefix="vantrel-gallery-"))
paths = []
for k in range(8):  # eight files of 50,000 items (m = 1, n = 4)
    rng = np.random.default_rng(k)
    x = rng.normal(size=(50_000, 3))
    y = x @ TRUE[:3] + TRUE[3] + rng.normal(0, 0.2, 50_000)
    y[rng.random(50_000) < 0.05] += 8.0
    path = folder / f"part-{k:02d}.npy"
    np.save(path, np.concatenate([x, y[:, None]], axis=1).reshape(-1, 1, 4))
    paths.append(path)
print(f"{len(paths)} files, {sum(p.stat().st_size for p in paths) / 1e6:.1f} MB")

# %%
# The fit. ``sigma`` is a required keyword of the chunked fits: None estimates it.
# In a terminal the bar redraws in place; here its text is caught and the end of each
# iteration printed. The objective it shows is at the sigma of the moment, which moves in
# the first iterations; ``res.history`` holds the objective at the final sigma.
with contextlib.redirect_stderr(io.StringIO()) as bar:
    res = vantrel.fit_chunks(paths, sigma=None, progress=True)
for state in bar.getvalue().split("\r"):
    if "100%" in state:
        print(state.strip())
print(res)
print("weights kept:", res.weights)  # per-item weights would not fit in memory: None

# %%
# The same items in memory give the same model.
whole = vantrel.fit(np.concatenate([np.load(p) for p in paths]))
print("largest relative difference from vantrel.fit:", np.max(np.abs(res.model / whole.model - 1)))

# The one-sided outliers (5%, +8) bias the intercept by about their share times sigma; the
# slopes are within their intervals.
names = ["a[0,0]", "a[0,1]", "a[0,2]", "b[0]"]
fig, ax = plt.subplots(figsize=(7, 4))
for shift, fit, label in ((-0.1, res, "fit_chunks, 8 mapped files"), (0.1, whole, "vantrel.fit, in memory")):
    ax.errorbar(np.arange(4) + shift, fit.model - TRUE, yerr=1.96 * fit.stderr, fmt="o", capsize=4, label=label)
ax.axhline(0, color="k", lw=1)
ax.set_xticks(np.arange(4), names)
ax.set(ylabel="estimate - truth", title="The same model from the files and from memory, with 95% intervals")
ax.legend()
fig.tight_layout()
plt.show()

for p in paths:
    p.unlink()
folder.rmdir()
