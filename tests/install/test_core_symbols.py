"""The names the installed libraries define for a program that links them: every symbol of the core is in
namespace vexo, except the C entry points of vexo_kmeans.h, which keep their plain C names.

Usage: test_core_symbols.py --nm NM --core LIBVEXO_CORE [--library LIBRARY]...

--core is libvexo_core.a, which must define the three C entries it implements (kmeans,
assign_point_to_cluster_ordinary, randperm) and vexo's functions; each --library (the core without the
product search, the default error path libvexo_kmeans_error.a) must define nothing else global either. Names of
the C++ library (std::, __gnu_cxx::) that the compiler emits for templates the core uses, and the compiler's
own (DW.ref.*, __x86.get_pc_thunk.*), are not the core's.
"""
import argparse
import re
import subprocess
import sys
import unittest

ARGS = None

C_ENTRIES = {"kmeans", "assign_point_to_cluster_ordinary", "randperm", "kmeans_error"}
IMPLEMENTATION_SCOPES = {"std", "__gnu_cxx", "__cxxabiv1"}
# Names that only refer to another one: the scope of the one they refer to counts.
REFERRING = re.compile(r"^(typeinfo name for |typeinfo for |vtable for |construction vtable for |VTT for |"
                       r"guard variable for |TLS init function for |TLS wrapper function for |"
                       r"non-virtual thunk to |virtual thunk to |covariant return thunk to |"
                       r"transaction clone for |reference temporary #\d+ for )")
OPENING, CLOSING = "<([{", ">)]}"
# Operator names, whose brackets and spaces open nothing: operator<, operator(), operator new, operator bool.
OPERATOR = re.compile(r"\boperator(\s*(\(\)|\[\]|->\*?|<<=?|>>=?|<=>|[<>]=?|&&|\|\||\+\+|--|[-+*/%^&|~!=,]=?)|"
                      r" (new|delete)(\[\])?| [^()]+?(?=\())")


def top_level(name):
    """(index, character) of the characters of name outside any <>, (), [] or {} (the brackets that open
    such a group included)."""
    depth = 0
    for i, c in enumerate(name):
        if c in OPENING:
            if depth == 0:
                yield i, c
            depth += 1
        elif c in CLOSING:
            depth = max(depth - 1, 0)
        elif depth == 0:
            yield i, c


def scopes(name):
    """The components of a demangled name's qualified entity name, outermost first: return type, parameters
    and template arguments left out. None for the compiler's own names."""
    while True:
        referring = REFERRING.match(name)
        if not referring:
            break
        name = name[referring.end():]
    if name.startswith(("DW.ref.", "__x86.", "_GLOBAL__", ".")):
        return None
    name = OPERATOR.sub("operator_", name)
    # The entity is what comes before the parameters ("(anonymous namespace)" is a scope, not parameters);
    # a template's return type is set off by a space.
    start, end = 0, len(name)
    for i, c in top_level(name):
        if c == "(" and i > 0 and name[i - 1] != ":":
            end = i
            break
        if c == " ":
            start = i + 1
    entity = name[start:end]
    parts, begin = [], 0
    for i, c in top_level(entity):
        if c == ":" and entity.startswith("::", i) and i >= begin:
            parts.append(entity[begin:i])
            begin = i + 2
    parts.append(entity[begin:])
    return [re.sub(r"<.*$", "", p) for p in parts]


def offends(name):
    """Whether a defined global symbol (demangled) is a name the core puts beside a program's own."""
    parts = scopes(name)
    if parts is None:
        return False
    if len(parts) == 1:
        return not (name in C_ENTRIES)
    return parts[0] != "vexo" and parts[0] not in IMPLEMENTATION_SCOPES


def defined_globals(archive):
    """The defined global symbols of an archive, demangled, each once."""
    done = subprocess.run([ARGS.nm, "-C", "--defined-only", "-g", archive], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True)
    if done.returncode != 0:
        raise AssertionError("{} failed on {}: {}".format(ARGS.nm, archive, done.stderr))
    names = set()
    for line in done.stdout.splitlines():
        m = re.match(r"^[0-9A-Fa-f]*\s+([A-Za-z])\s+(.+)$", line)
        if m:
            names.add(m.group(2))
    return names


class ClassifiesNames(unittest.TestCase):
    """The reading of demangled names that the verdicts below rest on."""

    def test_names(self):
        cases = [
            ("kmeans", False),
            ("randperm", False),
            ("kmeans_error", False),
            ("compute_distance(double const*, double const*, unsigned int)", True),
            ("kmeans(double*, double const*, unsigned int*, unsigned int, unsigned int, unsigned int, "
             "unsigned int, unsigned int)", True),  # a C++ overload of a C entry is not the entry
            ("before_kmeans_error_exit", True),
            ("vexo::compute_distance(double const*, double const*, unsigned int)", False),
            ("vexo::thread_pool::~thread_pool()", False),
            ("vexo::product_search::load(double const*)", False),
            ("vexo::before_kmeans_error_exit", False),
            ("product_search::load(double const*)", True),
            ("thread_pool::run(unsigned long, void*, void (*)(void*, unsigned long, unsigned int))", True),
            ("typeinfo for vexo::rank_seam", False),
            ("typeinfo name for rank_seam", True),
            ("vtable for std::thread::_State_impl<std::thread::_Invoker<std::tuple<vexo::thread_pool::state::"
             "start_workers(unsigned int)::{lambda()#1}> > >", False),
            ("guard variable for vexo::active_kernels()::table", False),
            ("std::unique_ptr<bool [], vexo::free_deleter> vexo::run_state::obtain_block<bool>(unsigned long, "
             "bool, char const*)", False),
            ("std::unique_ptr<bool [], free_deleter> run_state::obtain_block<bool>(unsigned long)", True),
            ("void std::vector<std::thread, std::allocator<std::thread> >::_M_realloc_insert<thread_pool::state::"
             "start_workers(unsigned int)::{lambda()#1}>(__gnu_cxx::__normal_iterator<std::thread*, "
             "std::vector<std::thread, std::allocator<std::thread> > >, thread_pool::state::start_workers("
             "unsigned int)::{lambda()#1}&&)", False),
            ("std::__detail::__to_chars_10_impl<unsigned int>(char*, unsigned int, unsigned int)::__digits", False),
            ("unsigned int sum_of<unsigned int>(unsigned int const*)", True),
            ("operator new(unsigned long)", True),
            ("operator<(vexo::state const&, vexo::state const&)", True),
            ("vexo::operator==(vexo::state const&, vexo::state const&)", False),
            ("vexo::product_search::operator bool() const", False),
            ("vexo::(anonymous namespace)::futex_wait(std::atomic<unsigned int>*, unsigned int)", False),
            ("DW.ref.__gxx_personality_v0", False),
            ("__x86.get_pc_thunk.bx", False),
        ]
        for name, offender in cases:
            with self.subTest(name=name):
                self.assertEqual(offends(name), offender)


class CoreNamespace(unittest.TestCase):
    maxDiff = None

    def check(self, archive):
        names = defined_globals(archive)
        offenders = sorted(n for n in names if offends(n))
        self.assertEqual(offenders, [], "{} defines names outside namespace vexo:\n  {}".format(
            archive, "\n  ".join(offenders)))
        return names

    def test_core(self):
        names = self.check(ARGS.core)
        # The C entries stay plain C names, and nm's listing was read at all.
        for entry in ("kmeans", "assign_point_to_cluster_ordinary", "randperm"):
            self.assertIn(entry, names)
        self.assertTrue(any(n.startswith("vexo::compute_distance(") for n in names), "no vexo::compute_distance")

    def test_other_libraries(self):
        for archive in ARGS.library:
            with self.subTest(archive=archive):
                self.assertTrue(self.check(archive), "{}: no symbols read".format(archive))


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nm", required=True)
    parser.add_argument("--core", required=True)
    parser.add_argument("--library", action="append", default=[])
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
