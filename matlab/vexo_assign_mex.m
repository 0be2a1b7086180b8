% vexo_assign_mex  the nearest center of every column of a matrix
%
% Usage
%   labels = vexo_assign_mex(X, CX)
%
% Finds for every point the nearest center by exhaustive search (Euclidean
% distance, summed in index order).
%
% Inputs
%   X         dims x n real double matrix (full storage): the points, one
%             per column.
%   CX        dims x k real double matrix (full storage), at least one
%             column: the centers, one per column.
%   Inputs after the second are ignored. Both are used in place.
%
% Output
%   labels    n x 1 uint32: for every point the 1-based column of CX
%             nearest to it; of equally near centers the lower column.
%             Created also when no output is requested (as ans).
%
% The points are split over every CPU the process may run on, or over
% VEXO_THREADS of them (1 to 1024, set with setenv); the labels are the
% same for any number.
%
% In Octave, Ctrl-C stops a call within a fraction of a second of work
% for each thread: nothing is returned and the session goes on.
%
% Examples
%   CX = [0 10; 0 10];                  % two centers in the plane
%   labels = vexo_assign_mex([1 9 4; 1 8 5], CX)     % uint32([1; 2; 1])
%   X = [randn(2, 100), randn(2, 100) + 5];
%   [C, sse, kept] = vexo_kmeans_mex(X, 2);
%   same = isequal(vexo_assign_mex(X, C), kept)
%
% Errors
%   Every failure is raised as an error, after which the session goes on;
%   the identifier (err.identifier in a catch) tells them apart:
%     vexo:inputCount          "at least two input arguments expected."
%     vexo:outputCount         "at most one output argument expected."
%     vexo:notRealDouble       "input 1 (X) must be a real double matrix"
%                              (likewise input 2 (CX))
%     vexo:sparse              "input 1 (X) must be a full matrix, not
%                              sparse" (likewise input 2 (CX))
%     vexo:tooLarge            "input 1 (X) has more than 4294967295 rows
%                              or columns", "input 2 (CX) has more than
%                              4294967295 columns"
%     vexo:dimensionMismatch   "Dimension mismatch in input arguments": CX
%                              has not as many rows as X
%     vexo:noClusters          "input 2 (CX) must hold at least one center"
%     vexo:notFinite           "NaN or Inf in the input data detected...
%                              abort" (likewise "in the centers")
%     vexo:coordinateTooLarge  "Coordinate beyond +-<limit> in the input
%                              data: squared distances would overflow...
%                              abort" (likewise for the centers)
%     vexo:threadSetting       "VEXO_THREADS="<value>" is not a number of
%                              threads from 1 to 1024"
%
% See also vexo_kmeans_mex.
