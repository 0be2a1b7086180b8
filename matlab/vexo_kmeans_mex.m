% vexo_kmeans_mex  k-means clustering of the columns of a matrix
%
% Usage
%   C = vexo_kmeans_mex(X, k)
%   C = vexo_kmeans_mex(X, CX)
%   [C, sse, labels] = vexo_kmeans_mex(X, k_or_CX, maxiter, restarts)
%
% Lloyd's k-means iteration, accelerated with Elkan's triangle-inequality
% bounds, on the columns of X. Every distance is summed in index order, so
% the same inputs and initial centers give bit-identical results everywhere.
%
% Inputs
%   X         dims x n real double matrix (full storage): the points, one
%             per column. Used in place, never copied.
%   k_or_CX   either the number of clusters k, a 1 x 1 double truncated
%             toward zero (2.7 gives 2): the first run starts from k
%             distinct columns of X drawn at random;
%             or a dims x k real double matrix of initial centers, one per
%             column. With data of one row a 1 x 1 value is always a count.
%   maxiter   optional, default 0: the largest number of passes of every
%             run (0: a run ends when a pass changes nothing).
%   restarts  optional, default 0: further runs from fresh random centers;
%             the run with the lowest sse is kept. A value other than 0
%             prints "will do <restarts> restarts".
%   Inputs after the fourth are ignored.
%
% Outputs
%   C         dims x k double: the final centers, column j is cluster j.
%   sse       the sum over all points of the squared Euclidean distance to
%             the center of their cluster.
%   labels    n x 1 uint32: for every point the 1-based column of C that
%             holds its center.
%
% Random centers come from the C library's generator of the host process,
% which this function never seeds: successive calls in one session continue
% one sequence. A call with initial centers and no restarts draws only when
% a cluster empties, to re-seed it with a random point.
%
% The work of a pass is split over every CPU the process may run on, or
% over VEXO_THREADS of them (1 to 1024, set with setenv); the results are
% the same, bit for bit, for any number.
%
% In Octave, Ctrl-C stops a call at the end of the pass it is in: nothing
% is returned and the session goes on.
%
% Examples
%   X = [randn(2, 100), randn(2, 100) + 5];           % 200 points in the plane
%   [C, sse, labels] = vexo_kmeans_mex(X, 2, 0, 3);   % 2 clusters, no pass limit, 3 restarts
%   C2 = vexo_kmeans_mex(X, X(:, [1 150]), 20);       % from two given centers, at most 20 passes
%   same = isequal(vexo_assign_mex(X, C), labels)
%
% Errors
%   Unusable arguments are refused: a message is printed and nothing is
%   returned (the host then reports a requested output as undefined):
%   fewer than two inputs; not one to three outputs; X not a real,
%   two-dimensional, full double matrix; k_or_CX not a real, full double
%   matrix ("Is Single!" is printed first for class single); k, maxiter or
%   restarts not a real double scalar from 0 to below 2^32; more than
%   4294967295 rows or columns.
%   Raised as errors, after which the session goes on; the identifier
%   (err.identifier in a catch) tells them apart:
%     vexo:dimensionMismatch   "Dimension mismatch": CX has not as many
%                              rows as X
%     vexo:noClusters          "Number of Clusters is zero": k is 0, or CX
%                              has no columns
%     vexo:tooFewPoints        "less training points than clusters to
%                              compute"
%     vexo:notFinite           "NaN or Inf in the input data detected...
%                              abort" (likewise "in the initial centers")
%     vexo:coordinateTooLarge  "Coordinate beyond +-<limit> in the input
%                              data: squared distances would overflow...
%                              abort" (likewise for the initial centers)
%     vexo:threadSetting       "VEXO_THREADS="<value>" is not a number of
%                              threads from 1 to 1024"
%     vexo:outOfMemory         a failed allocation, with what it was for
%                              ("Failed to allocate mem for assignment")
%
% See also vexo_assign_mex.
