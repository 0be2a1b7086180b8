/* vexo_kmeans_mex: k-means clustering of the columns of a matrix, called from Octave or MATLAB.
 *
 *   C = vexo_kmeans_mex(X, k)                         k random columns of X as initial centers
 *   [C, sse, labels] = vexo_kmeans_mex(X, CX, maxiter, restarts)
 *
 * X holds one point per column (dims x nof_points, real double, full). The second input is either the number
 * of clusters (1 x 1) or the initial centers (dims x nclus). maxiter bounds the passes of every run (0: no
 * bound); restarts adds runs from fresh random centers, the run with the lowest sse is kept. C holds the final
 * centers, one per column; labels (uint32, nof_points x 1) the 1-based column of C that each point belongs to.
 *
 * A call with unusable arguments is refused: a message is printed and nothing is returned. Bad data and core
 * failures (an allocation the core cannot make) are raised as host errors; the host process always survives.
 * The host's matrices are handed to the core in place: X is neither copied nor transposed, and the core writes
 * the centers and labels straight into the output arrays.
 */
#include "mex_support.h"

#include "permutation_scan.h"
#include "run_options.h"
#include "kmeans_steps.h"

#include <cstring>

namespace {

const char input_2_message[] = "input 2 (CX) must be a real double matrix compatible with input 1 (X)";

}  // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs < 2) {
        mexPrintf("at least two input arguments expected.");
        return;
    }

    unsigned maxiter = 0;
    unsigned restarts = 0;
    if (nrhs >= 3 && !read_count(prhs[2], &maxiter)) {
        mexPrintf("input 3 (maxiter) must be a real double scalar from 0 to below 2^32");
        return;
    }
    if (nrhs >= 4) {
        if (!read_count(prhs[3], &restarts)) {
            mexPrintf("input 4 (restarts) must be a real double scalar from 0 to below 2^32");
            return;
        }
        // Printed before every further test, so it shows even when the call is refused afterwards.
        if (restarts != 0)
            mexPrintf("will do %u restarts\n", restarts);
    }

    if (nlhs < 1 || nlhs > 3) {
        mexPrintf("minimal one, maximal three output arguments expected.");
        return;
    }

    const mxArray* X_in = prhs[0];
    if (!is_real_double_matrix(X_in)) {
        mexPrintf("input 1 (X) must be a real double matrix");
        return;
    }
    if (!is_full(X_in)) {
        mexPrintf("input 1 (X) must be a full matrix, not sparse");
        return;
    }
    if (mxGetM(X_in) > max_count || mxGetN(X_in) > max_count) {
        mexPrintf("input 1 (X) has more than 4294967295 rows or columns");
        return;
    }
    const unsigned dims = static_cast<unsigned>(mxGetM(X_in));
    const unsigned nof_points = static_cast<unsigned>(mxGetN(X_in));

    // Nothing of input 2 is read before its class and storage are known.
    const mxArray* CX_in = prhs[1];
    if (!mxIsDouble(CX_in)) {
        if (mxIsSingle(CX_in))
            mexPrintf("Is Single!\n");
        mexPrintf("%s", input_2_message);
        return;
    }
    if (!is_full(CX_in)) {
        mexPrintf("input 2 (CX) must be a full matrix, not sparse");
        return;
    }

    // With data of one row a 1 x 1 input 2 is still a cluster count, never a single initial center.
    const bool given_count = mxGetM(CX_in) == 1 && mxGetN(CX_in) == 1;
    unsigned nclus = 0;
    if (given_count) {
        if (mxIsComplex(CX_in)) {
            mexPrintf("%s", input_2_message);
            return;
        }
        if (!read_count(CX_in, &nclus)) {
            mexPrintf("input 2 as a number of clusters must be a real double scalar from 0 to below 2^32");
            return;
        }
    } else {
        if (mxGetN(CX_in) > max_count) {
            mexPrintf("input 2 (CX) has more than 4294967295 columns");
            return;
        }
        nclus = static_cast<unsigned>(mxGetN(CX_in));
        if (mxGetM(CX_in) != dims)
            raise_error("vexo:dimensionMismatch", "Dimension mismatch");
    }

    if (nclus == 0)
        raise_error("vexo:noClusters", "Number of Clusters is zero");
    if (nclus > nof_points)
        raise_error("vexo:tooFewPoints", "less training points than clusters to compute");

    if (mxIsComplex(CX_in) || mxGetNumberOfDimensions(CX_in) != 2) {
        mexPrintf("%s", input_2_message);
        return;
    }

    mwSize center_shape[2] = {static_cast<mwSize>(dims), static_cast<mwSize>(nclus)};
    plhs[0] = mxCreateNumericArray(2, center_shape, mxDOUBLE_CLASS, mxREAL);
    double* CX = mxGetPr(plhs[0]);

    // Squared distances between coordinates within this bound, and their sums, stay finite in the core.
    const double limit = vexo::max_coordinate_magnitude(dims);
    const double* X = mxGetPr(X_in);
    switch (scan_coordinates(X, std::size_t(dims) * nof_points, limit)) {
        case coordinate_scan::not_finite:
            raise_error("vexo:notFinite", "NaN or Inf in the input data detected... abort");
        case coordinate_scan::too_large: raise_too_large("the input data", limit);
        case coordinate_scan::finite: break;
    }
    const std::size_t center_elements = std::size_t(dims) * nclus;
    if (!given_count) {
        // Centers a hair beyond: the means of points at the limit round past it.
        const double center_limit = vexo::max_center_magnitude(dims);
        switch (scan_coordinates(mxGetPr(CX_in), center_elements, center_limit)) {
            case coordinate_scan::not_finite:
                raise_error("vexo:notFinite", "NaN or Inf in the initial centers detected... abort");
            case coordinate_scan::too_large: raise_too_large("the initial centers", center_limit);
            case coordinate_scan::finite: break;
        }
    }

    const unsigned threads = call_threads();

    // The labels go straight into output 3 when it is requested, otherwise into a scratch buffer that its
    // owner releases however the call ends.
    vexo::buffer<unsigned> scratch_assignment;
    unsigned* assignment = nullptr;
    if (nlhs == 3) {
        mwSize label_shape[2] = {static_cast<mwSize>(nof_points), 1};
        plhs[2] = mxCreateNumericArray(2, label_shape, mxUINT32_CLASS, mxREAL);
        assignment = static_cast<unsigned*>(mxGetData(plhs[2]));
    } else {
        scratch_assignment = allocate_unsigned(nof_points);
        assignment = scratch_assignment.get();
        if (assignment == nullptr)
            raise_error("vexo:outOfMemory", "Failed to allocate mem for assignment");
    }

    if (given_count) {
        // nclus distinct points of X, in the order of a random permutation (its first nclus entries, selected).
        vexo::buffer<unsigned> permutation = allocate_unsigned(nclus);
        if (!permutation)
            raise_error("vexo:outOfMemory", "Failed to allocate mem for permutation");
        vexo::permutation_prefix(permutation.get(), nclus, nof_points);
        for (unsigned j = 0; j < nclus; ++j)
            std::memcpy(CX + std::size_t(j) * dims, X + std::size_t(permutation[j]) * dims, dims * sizeof(double));
    } else {
        std::memcpy(CX, mxGetPr(CX_in), center_elements * sizeof(double));
    }

    vexo::run_options options;
    options.threads = threads;
    options.progress = interrupt_observer();
    const double sse = vexo::kmeans_options(CX, X, assignment, dims, nof_points, nclus, maxiter, restarts, options);

    if (nlhs >= 2)
        plhs[1] = mxCreateDoubleScalar(sse);
    if (nlhs == 3) {
        // With as many clusters as points every point is its own center; the core leaves the labels alone then.
        if (nclus == nof_points) {
            for (unsigned p = 0; p < nof_points; ++p)
                assignment[p] = p;
        }
        for (unsigned p = 0; p < nof_points; ++p)
            assignment[p] += 1;
    }
}
