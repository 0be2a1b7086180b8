"""The call's own generator against the C library's rand()."""
import ctypes
import subprocess
import sys

import numpy as np
import pytest

from vexo import _vexo

DRAWS = 100000


def libc_draws(seed, count):
    libc = ctypes.CDLL(None)
    libc.srand(ctypes.c_uint(seed))
    return np.fromiter((libc.rand() for _ in range(count)), dtype=np.uint32, count=count)


# 0 acts as 1; seeds from 2^31 on are negative as the signed words of the seeding.
@pytest.mark.parametrize("seed", [0, 1, 2, 42, 127773, 2**31 - 1, 2**31, 3000000000, 2**32 - 1])
def test_draws_equal_rand_after_srand(seed):
    assert np.array_equal(_vexo.additive_random_draws(seed, DRAWS), libc_draws(seed, DRAWS))


def test_seed_1_is_the_never_seeded_rand():
    script = ("import ctypes; libc = ctypes.CDLL(None); "
              "print(' '.join(str(libc.rand()) for _ in range(1000)))")
    unseeded = np.array(subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                                       text=True).stdout.split(), dtype=np.uint32)
    assert np.array_equal(_vexo.additive_random_draws(1, 1000), unseeded)


def test_generators_are_independent_of_each_other():
    a = _vexo.additive_random_draws(5, 1000)
    _vexo.additive_random_draws(6, 500)
    assert np.array_equal(_vexo.additive_random_draws(5, 1000), a)
    assert a.max() < 2**31
