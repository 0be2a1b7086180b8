/* vexo_assign_mex: the nearest center of every column of a matrix, called from Octave or MATLAB.
 *
 *   labels = vexo_assign_mex(X, CX)
 *
 * X holds one point per column (dims x nof_points), CX one center per column (dims x nclus, at least one);
 * both real double and full. labels (uint32, nof_points x 1) holds for every point the 1-based column of CX
 * nearest to it by exhaustive search; of equally near centers the lower column wins.
 *
 * Every failure is raised as a host error, so a script never goes on without its labels. The inputs are read
 * in place and the labels written straight into the output array.
 */
#include "mex_support.h"

#include "kmeans_steps.h"

#include <algorithm>
#include <cstddef>

namespace {

/* Points searched between two looks at a pending interrupt: about 2^28 coordinate differences, and at least
 * four chunks of the search for each thread so that every block keeps them all busy. */
std::size_t points_per_block(unsigned dims, unsigned nclus, unsigned threads) {
    const std::size_t per_point = std::size_t(nclus) * std::max(dims, 1u);
    return std::max((std::size_t(1) << 28) / per_point + 1, std::size_t(threads) * 1024);
}

void check_matrix(const mxArray* array, const char* not_matrix, const char* sparse) {
    if (!is_real_double_matrix(array))
        raise_error("vexo:notRealDouble", not_matrix);
    if (!is_full(array))
        raise_error("vexo:sparse", sparse);
}

}  // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs < 2)
        raise_error("vexo:inputCount", "at least two input arguments expected.");
    if (nlhs > 1)
        raise_error("vexo:outputCount", "at most one output argument expected.");

    const mxArray* X_in = prhs[0];
    const mxArray* CX_in = prhs[1];
    check_matrix(X_in, "input 1 (X) must be a real double matrix", "input 1 (X) must be a full matrix, not sparse");
    check_matrix(CX_in, "input 2 (CX) must be a real double matrix", "input 2 (CX) must be a full matrix, not sparse");
    if (mxGetM(X_in) > max_count || mxGetN(X_in) > max_count)
        raise_error("vexo:tooLarge", "input 1 (X) has more than 4294967295 rows or columns");
    if (mxGetN(CX_in) > max_count)
        raise_error("vexo:tooLarge", "input 2 (CX) has more than 4294967295 columns");

    const unsigned dims = static_cast<unsigned>(mxGetM(X_in));
    const unsigned nof_points = static_cast<unsigned>(mxGetN(X_in));
    const unsigned nclus = static_cast<unsigned>(mxGetN(CX_in));
    if (mxGetM(CX_in) != dims)
        raise_error("vexo:dimensionMismatch", "Dimension mismatch in input arguments");
    if (nclus == 0)
        raise_error("vexo:noClusters", "input 2 (CX) must hold at least one center");

    mwSize label_shape[2] = {static_cast<mwSize>(nof_points), 1};
    plhs[0] = mxCreateNumericArray(2, label_shape, mxUINT32_CLASS, mxREAL);
    unsigned* labels = static_cast<unsigned*>(mxGetData(plhs[0]));

    // Squared distances between coordinates within this bound, and their sums, stay finite in the search.
    const double limit = vexo::max_coordinate_magnitude(dims);
    const double* X = mxGetPr(X_in);
    const double* CX = mxGetPr(CX_in);
    switch (scan_coordinates(X, std::size_t(dims) * nof_points, limit)) {
        case coordinate_scan::not_finite:
            raise_error("vexo:notFinite", "NaN or Inf in the input data detected... abort");
        case coordinate_scan::too_large: raise_too_large("the input data", limit);
        case coordinate_scan::finite: break;
    }
    // Centers a hair beyond: the means of points at the limit round past it.
    const double center_limit = vexo::max_center_magnitude(dims);
    switch (scan_coordinates(CX, std::size_t(dims) * nclus, center_limit)) {
        case coordinate_scan::not_finite:
            raise_error("vexo:notFinite", "NaN or Inf in the centers detected... abort");
        case coordinate_scan::too_large: raise_too_large("the centers", center_limit);
        case coordinate_scan::finite: break;
    }

    const unsigned threads = call_threads();
    // The points in blocks, each of which lays the centers out once for the core's wide kernels; an interrupt
    // (Ctrl-C) is taken between two blocks. A point's label does not depend on the block it is searched in.
    const std::size_t block = points_per_block(dims, nclus, threads);
    for (std::size_t begin = 0; begin < nof_points; begin += block) {
        const unsigned count = static_cast<unsigned>(std::min<std::size_t>(block, nof_points - begin));
        vexo::assign_points_to_clusters_ordinary(X + begin * dims, CX, dims, count, nclus, labels + begin, threads);
        take_pending_interrupt();
    }
    for (unsigned p = 0; p < nof_points; ++p)
        labels[p] += 1;
}
