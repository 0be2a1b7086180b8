/* The line vexo_kmeans prints on standard error when a run goes without its lower bounds: what did not fit,
 * how big it was, and what that costs. */
#ifndef VEXO_LOWER_BOUNDS_NOTICE_H
#define VEXO_LOWER_BOUNDS_NOTICE_H

#include <cstdint>
#include <string>

#include "run_options.h"

/* A byte count in decimal units with one decimal ("512 bytes", "40.0 MB", "36.7 GB"). */
std::string format_bytes(double bytes);

/* The notice for a block of failed_bytes that could not be had, in a run of nof_points points and nclus
 * clusters. When failed_bytes is the size of the lower-bound matrix (4 bytes per point and cluster, saturated
 * at 2^64 - 1 as the core reports it) the notice names that product, otherwise the bounds' bookkeeping.
 * available: the memory the machine has available, or null when it cannot be told; a block larger than it
 * "does not fit", any other "could not be allocated" (an address-space limit, a refusing allocator). */
std::string lower_bounds_notice(std::uint64_t failed_bytes, unsigned nof_points, unsigned nclus,
                                const unsigned long long* available);

/* The notice for the lower-bound matrix of nof_points points and nclus clusters, the matrix named "the lower
 * bounds" + whose (" of rank 3", for instance; empty: the run's own). */
std::string lower_bounds_notice_of(const std::string& whose, std::uint64_t nof_points, unsigned nclus,
                                   const unsigned long long* available);

/* The notice of a run that ended by a measured rule rather than by itself (run_options.h, measured_end): run
 * `run` (0-based) of `runs`, after `passes` passes. */
std::string measured_end_notice(unsigned run, unsigned runs, vexo::run_ending how, unsigned passes);

#endif
