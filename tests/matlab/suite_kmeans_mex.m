function cases = suite_kmeans_mex()
  % Cases of vexo_kmeans_mex: refusals, raised errors, outputs against a plain Lloyd iteration.
  fn = 'vexo_kmeans_mex';
  X = reshape(1:20, 2, 10);               % 2 x 10, finite
  input2 = 'input 2 (CX) must be a real double matrix compatible with input 1 (X)';
  count_msg = 'input 2 as a number of clusters must be a real double scalar from 0 to below 2^32';
  maxiter_msg = 'input 3 (maxiter) must be a real double scalar from 0 to below 2^32';
  restarts_msg = 'input 4 (restarts) must be a real double scalar from 0 to below 2^32';
  outputs_msg = 'minimal one, maximal three output arguments expected.';
  too_large = @(where) ['^Coordinate beyond \+-\S+ in ' where ...
                        ': squared distances would overflow\.\.\. abort$'];
  with_nan = X;  with_nan(2, 7) = NaN;
  with_inf = X;  with_inf(1, 10) = -Inf;
  huge = X;      huge(1, 3) = 1e200;
  huge_nan = huge; huge_nan(2, 9) = NaN;

  % {description, outputs requested, inputs, exact text printed}: nothing may be created or raised.
  refused = {
    'no input',                       1, {},                        'at least two input arguments expected.'
    'one input, one output',          1, {X},                       'at least two input arguments expected.'
    'one input, no output',           0, {X},                       'at least two input arguments expected.'
    'one input, four outputs',        4, {X},                       'at least two input arguments expected.'
    'no output requested',            0, {X, 2},                    outputs_msg
    'four outputs requested',         4, {X, 2},                    outputs_msg
    'restarts notice, then refused',  0, {X, 2, 0, 3},              ["will do 3 restarts\n" outputs_msg]
    'restarts truncated in notice',   0, {X, 2, 0, 2.9},            ["will do 2 restarts\n" outputs_msg]
    'restarts 0 prints nothing',      0, {X, 2, 0, 0},              outputs_msg
    'X single',                       1, {single(X), 2},            'input 1 (X) must be a real double matrix'
    'X complex',                      1, {complex(X, 1), 2},        'input 1 (X) must be a real double matrix'
    'X three-dimensional',            1, {ones(2, 5, 2), 2},        'input 1 (X) must be a real double matrix'
    'X int32',                        1, {int32(X), 2},             'input 1 (X) must be a real double matrix'
    'X logical',                      1, {X>3, 2},                  'input 1 (X) must be a real double matrix'
    'X char',                         1, {'abcd', 2},               'input 1 (X) must be a real double matrix'
    'X sparse',                       1, {sparse(X), 2},            'input 1 (X) must be a full matrix, not sparse'
    'X beyond 32-bit counts',         1, {zeros(0, 2^32), 1},       'input 1 (X) has more than 4294967295 rows or columns'
    'CX single',                      1, {X, single([1 2; 3 4])},   ["Is Single!\n" input2]
    'count single',                   3, {X, single(2)},            ["Is Single!\n" input2]
    'CX int32',                       1, {X, int32(2)},             input2
    'CX char',                        1, {X, 'ab'},                 input2
    'CX cell',                        1, {X, {2}},                  input2
    'CX complex',                     1, {X, complex(X(:, 1:3), 1)}, input2
    'CX three-dimensional',           1, {X, ones(2, 2, 2)},        input2
    'CX sparse',                      1, {X, sparse(X(:, 1:3))},    'input 2 (CX) must be a full matrix, not sparse'
    'count sparse',                   1, {X, sparse(2)},            'input 2 (CX) must be a full matrix, not sparse'
    'CX beyond 32-bit counts',        1, {zeros(0, 3), zeros(0, 2^32)}, 'input 2 (CX) has more than 4294967295 columns'
    'count NaN',                      1, {X, NaN},                  count_msg
    'count Inf',                      1, {X, Inf},                  count_msg
    'count negative',                 1, {X, -1},                   count_msg
    'count -0.5',                     1, {X, -0.5},                 count_msg
    'count 2^32',                     1, {X, 2^32},                 count_msg
    'count complex',                  1, {X, complex(2, 1)},        input2
    'maxiter char',                   1, {X, 2, 'a'},               maxiter_msg
    'maxiter empty',                  1, {X, 2, []},                maxiter_msg
    'maxiter vector',                 1, {X, 2, [1 2]},             maxiter_msg
    'maxiter negative',               1, {X, 2, -1},                maxiter_msg
    'maxiter NaN',                    1, {X, 2, NaN},               maxiter_msg
    'maxiter Inf',                    1, {X, 2, Inf},               maxiter_msg
    'maxiter 2^32',                   1, {X, 2, 2^32},              maxiter_msg
    'maxiter int32',                  1, {X, 2, int32(3)},          maxiter_msg
    'maxiter single',                 1, {X, 2, single(3)},         maxiter_msg
    'maxiter logical',                1, {X, 2, true},              maxiter_msg
    'maxiter complex',                1, {X, 2, complex(1, 1)},     maxiter_msg
    'maxiter sparse',                 1, {X, 2, sparse(1)},         maxiter_msg
    'maxiter cell',                   1, {X, 2, {1}},               maxiter_msg
    'restarts char, no notice',       1, {X, 2, 0, 'a'},            restarts_msg
    'restarts empty',                 1, {X, 2, 0, []},             restarts_msg
    'restarts negative',              1, {X, 2, 0, -2},             restarts_msg
    'restarts NaN',                   1, {X, 2, 0, NaN},            restarts_msg
    'restarts 2^32',                  1, {X, 2, 0, 2^32},           restarts_msg
    'restarts int32',                 1, {X, 2, 0, int32(1)},       restarts_msg
    'maxiter refused before restarts', 1, {X, 2, -1, 'a'},          maxiter_msg
  };

  % {description, outputs requested, inputs, identifier and message raised, text printed before}.
  raised = {
    'center rows differ',             1, {X, ones(3, 2)},           'vexo:dimensionMismatch',  'Dimension mismatch', ''
    'count 0',                        1, {X, 0},                    'vexo:noClusters',         'Number of Clusters is zero', ''
    'count 0.5',                      2, {X, 0.5},                  'vexo:noClusters',         'Number of Clusters is zero', ''
    'CX without columns',             1, {X, zeros(2, 0)},          'vexo:noClusters',         'Number of Clusters is zero', ''
    'count beyond points',            1, {X, 11},                   'vexo:tooFewPoints',       'less training points than clusters to compute', ''
    'CX beyond points',               3, {X, ones(2, 11)},          'vexo:tooFewPoints',       'less training points than clusters to compute', ''
    'count 1, no points',             1, {zeros(2, 0), 1},          'vexo:tooFewPoints',       'less training points than clusters to compute', ''
    'NaN in X',                       1, {with_nan, 2},             'vexo:notFinite',          'NaN or Inf in the input data detected... abort', ''
    'Inf in X',                       3, {with_inf, X(:, 1:2)},     'vexo:notFinite',          'NaN or Inf in the input data detected... abort', ''
    'NaN in X before a large value',  1, {huge_nan, 2},             'vexo:notFinite',          'NaN or Inf in the input data detected... abort', ''
    'large value in X',               1, {huge, 2},                 'vexo:coordinateTooLarge', too_large('the input data'), ''
    'NaN in CX',                      1, {X, [1 NaN; 2 3]},         'vexo:notFinite',          'NaN or Inf in the initial centers detected... abort', ''
    'Inf in CX',                      2, {X, [1 2; Inf 3]},         'vexo:notFinite',          'NaN or Inf in the initial centers detected... abort', ''
    'large value in CX',              1, {X, [1 2; -1e200 3]},      'vexo:coordinateTooLarge', too_large('the initial centers'), ''
    'X checked before CX',            1, {with_nan, [1 NaN; 2 3]},  'vexo:notFinite',          'NaN or Inf in the input data detected... abort', ''
    'restarts notice, then raised',   1, {X, 0, 0, 3},              'vexo:noClusters',         'Number of Clusters is zero', "will do 3 restarts\n"
  };

  cases = struct('name', {}, 'run', {});
  for r = 1:rows(refused)
    cases(end + 1) = struct('name', ['refused: ' refused{r, 1}], ...
                            'run', @() expect_refused(fn, refused{r, 2}, refused{r, 3}, refused{r, 4}));
  end
  for r = 1:rows(raised)
    cases(end + 1) = struct('name', ['raised: ' raised{r, 1}], ...
                            'run', @() expect_raised(fn, raised{r, 2:6}));
  end
  named = {
    'outputs: class and shape for one, two and three outputs', @outputs_class_and_shape
    'outputs: count truncated toward zero',                    @count_truncated
    'outputs: one-row data takes a 1 x 1 input 2 as a count',  @one_row_count
    'lloyd: given centers, no pass limit',                     @() lloyd_case(0)
    'lloyd: given centers, one pass',                          @() lloyd_case(1)
    'lloyd: given centers, two passes',                        @() lloyd_case(2)
    'lloyd: square center matrix is used as centers',          @square_centers
    'random centers: a local optimum, with restarts notice',   @random_centers
    'as many clusters as points: each point its own center',   @clusters_equal_points
    'inputs after the fourth are ignored',                     @extra_inputs_ignored
    'largest counts accepted for maxiter and restarts',        @largest_counts
    'largest coordinates accepted, the bound just below',      @largest_coordinates
    'the same result whatever the number of outputs',          @same_result_for_any_outputs
    'initial centers draw random numbers only to re-seed',     @draws_only_to_reseed
  };
  for r = 1:rows(named)
    cases(end + 1) = struct('name', named{r, 1}, 'run', named{r, 2});
  end
  % 40000 points of loose clouds, 25 given centers (random ones and restarts would draw other numbers in
  % every call): every thread has points.
  randn('state', 21);
  loose = randn(4, 40000) + 3 * repmat(randn(4, 8), 1, 5000);
  cases = [cases, thread_cases(fn, 3, {loose, loose(:, 1:25), 0, 0}, '')];
end

function [X, C0] = blobs()
  % Four overlapping clouds in three dimensions: the boundaries move for a few passes, no cluster empties.
  randn('state', 7);
  means = [0 0 0; 4 0 0; 0 4 0; 0 0 4]';
  X = zeros(3, 0);
  for j = 1:4
    X = [X, means(:, j) + randn(3, 60)];
  end
  rand('state', 11);
  X = X(:, randperm(columns(X)));
  C0 = means + [1.5 -1 0.5 1; -1 1.5 0.5 -1; 0.5 1 -1.5 1];
end

function expect_close(got, want, what)
  scale = max(1, max(abs(want(:))));
  expect(isequal(size(got), size(want)), '%s: size %s, expected %s', what, mat2str(size(got)), mat2str(size(want)));
  expect(max(abs(got(:) - want(:))) <= 1e-12 * scale, '%s differ by %g', what, max(abs(got(:) - want(:))));
end

function lloyd_case(maxiter)
  [X, C0] = blobs();
  kept = X + 0;
  kept_centers = C0 + 0;
  [C, labels, sse] = lloyd_oracle(X, C0, maxiter);
  [kind, printed, message, outs] = mex_call('vexo_kmeans_mex', 3, X, C0, maxiter);
  expect(strcmp(kind, 'returned'), 'call %s: %s', kind, message);
  expect(isempty(printed), 'printed "%s"', printed);
  expect(isequal(outs{3}, uint32(labels')), 'assignment differs from the oracle at %d points', ...
         nnz(double(outs{3}) ~= labels'));
  expect_close(outs{1}, C, 'centers');
  expect_close(outs{2}, sse, 'sse');
  expect(isequal(X, kept) && isequal(C0, kept_centers), 'an input was modified');
end

function outputs_class_and_shape()
  [X, C0] = blobs();
  for nout = 1:3
    [kind, printed, message, outs] = mex_call('vexo_kmeans_mex', nout, X, 4);
    expect(strcmp(kind, 'returned') && numel(outs) == nout, '%d outputs: %s %s', nout, kind, message);
    expect(isempty(printed), 'printed "%s"', printed);
    expect(isa(outs{1}, 'double') && isreal(outs{1}) && isequal(size(outs{1}), [3 4]), ...
           'centers: %s %s', class(outs{1}), mat2str(size(outs{1})));
    if nout >= 2
      expect(isa(outs{2}, 'double') && isscalar(outs{2}) && outs{2} >= 0, 'sse: %s', class(outs{2}));
    end
    if nout == 3
      labels = outs{3};
      expect(isa(labels, 'uint32') && isreal(labels) && isequal(size(labels), [columns(X) 1]), ...
             'assignment: %s %s', class(labels), mat2str(size(labels)));
      expect(all(labels >= 1 & labels <= 4), 'assignment outside 1..4');
    end
  end
  [kind, ~, ~, outs] = mex_call('vexo_kmeans_mex', 3, X, C0);
  expect(strcmp(kind, 'returned') && isequal(size(outs{1}), [3 4]), 'given centers: shape of the centers');
end

function count_truncated()
  [X, ~] = blobs();
  [kind, ~, message, outs] = mex_call('vexo_kmeans_mex', 3, X, 2.7);
  expect(strcmp(kind, 'returned'), '%s %s', kind, message);
  expect(columns(outs{1}) == 2 && all(outs{3} <= 2), 'count 2.7 gave %d clusters', columns(outs{1}));
end

function one_row_count()
  X = [1 2 3 10 11 12];
  [kind, ~, message, outs] = mex_call('vexo_kmeans_mex', 3, X, 2);
  expect(strcmp(kind, 'returned'), '%s %s', kind, message);
  expect(isequal(size(outs{1}), [1 2]), 'centers %s', mat2str(size(outs{1})));
  expect_close(sort(outs{1}), [2 11], 'centers');
end

function square_centers()
  [X, C0] = blobs();
  C0 = C0(:, 1:3);                           % 3 x 3: initial centers, not a count
  [C, labels, sse] = lloyd_oracle(X, C0, 0);
  [kind, ~, message, outs] = mex_call('vexo_kmeans_mex', 3, X, C0);
  expect(strcmp(kind, 'returned'), '%s %s', kind, message);
  expect(isequal(outs{3}, uint32(labels')), 'assignment differs from the oracle');
  expect_close(outs{1}, C, 'centers');
  expect_close(outs{2}, sse, 'sse');
end

function random_centers()
  % From random initial centers the result must still be a fixed point of Lloyd's iteration: every point
  % at its nearest center, every center the mean of its points, sse the sum of their squared distances.
  [X, ~] = blobs();
  [kind, printed, message, outs] = mex_call('vexo_kmeans_mex', 3, X, 4, 0, 3);
  expect(strcmp(kind, 'returned'), '%s %s', kind, message);
  expect(strcmp(printed, "will do 3 restarts\n"), 'printed "%s"', printed);
  [C, sse, labels] = deal(outs{:});
  expect(isequal(labels, uint32(nearest_oracle(X, C)')), 'a point is not at its nearest center');
  means = zeros(size(C));
  for j = 1:4
    means(:, j) = sum(X(:, labels == j), 2) / nnz(labels == j);
  end
  expect_close(C, means, 'centers against the means of their points');
  expect_close(sse, sum(sum((X - C(:, labels)) .^ 2, 1)), 'sse');
end

function clusters_equal_points()
  X = [1 5 2 8 3; 0 1 0 1 0];
  for second = {5, X(:, [2 1 3 5 4])}
    [kind, ~, message, outs] = mex_call('vexo_kmeans_mex', 3, X, second{1});
    expect(strcmp(kind, 'returned'), '%s %s', kind, message);
    expect(isequal(outs{1}, X), 'centers are not the points');
    expect(outs{2} == 0, 'sse %g', outs{2});
    expect(isequal(outs{3}, uint32((1:5)')), 'assignment %s', mat2str(outs{3}));
  end
end

function extra_inputs_ignored()
  [X, C0] = blobs();
  [k1, p1, m1, four] = mex_call('vexo_kmeans_mex', 3, X, C0, 5, 0);
  [k2, p2, m2, more] = mex_call('vexo_kmeans_mex', 3, X, C0, 5, 0, 'junk', {NaN}, single(1), []);
  expect(strcmp(k1, 'returned') && strcmp(k2, 'returned'), '%s %s / %s %s', k1, m1, k2, m2);
  expect(strcmp(p1, p2), 'printed "%s" and "%s"', p1, p2);
  expect(isequal(four, more), 'results differ');
end

function largest_counts()
  [X, C0] = blobs();
  [C, labels] = lloyd_oracle(X, C0, 0);
  [kind, printed, message, outs] = mex_call('vexo_kmeans_mex', 3, X, C0, 2^32 - 1);
  expect(strcmp(kind, 'returned') && isempty(printed), '%s %s', kind, message);
  expect(isequal(outs{3}, uint32(labels')), 'maxiter 2^32-1: assignment differs from the oracle');
  [kind, printed] = mex_call('vexo_kmeans_mex', 0, X, C0, 0, 2^32 - 1);
  expect(strcmp(kind, 'refused') && strcmp(printed, ["will do 4294967295 restarts\n" ...
         'minimal one, maximal three output arguments expected.']), 'printed "%s"', printed);
end

function largest_coordinates()
  % The bound the refusal names must lie just below 0.5*sqrt(realmax/dims), and data at the bound must
  % cluster without overflow: points at +bound and -bound in every coordinate, the farthest apart possible.
  dims = 3;
  [~, ~, message] = mex_call('vexo_kmeans_mex', 1, [1e300; 0; 0], 1);
  bound = sscanf(message, 'Coordinate beyond +-%f');
  ideal = 0.5 * sqrt(realmax / dims);
  expect(~isempty(bound) && bound <= ideal && bound > ideal * (1 - 1e-5), 'bound %g in "%s"', bound, message);
  X = bound * [1 1 -1 -1 1; 1 1 -1 -1 1; 1 1 -1 -1 1];
  [kind, ~, message, outs] = mex_call('vexo_kmeans_mex', 3, X, X(:, [1 3]));
  expect(strcmp(kind, 'returned'), '%s %s', kind, message);
  expect(isequal(outs{3}, uint32([1; 1; 2; 2; 1])), 'wrong assignment at the bound');
  expect_close(outs{1}, X(:, [1 3]), 'centers at the bound');
  expect(isfinite(outs{2}), 'sse %g', outs{2});
  [kind, ~, message, outs] = mex_call('vexo_kmeans_mex', 2, X, X(:, [3 3]));
  expect(strcmp(kind, 'returned') && isfinite(outs{2}), 'coinciding centers at the bound: %s %s', kind, message);
  [kind, ~, message, outs] = mex_call('vexo_assign_mex', 1, X, -X(:, 1));
  expect(strcmp(kind, 'returned') && isequal(outs{1}, uint32(ones(5, 1))), 'assign at the bound: %s %s', kind, message);
  over = X;  over(2, 4) = -bound * (1 + 1e-15);
  [kind, ~, message] = mex_call('vexo_kmeans_mex', 1, over, 2);
  expect(strcmp(kind, 'raised') && strcmp(message, sprintf(['Coordinate beyond +-%.17g in the input data: ' ...
         'squared distances would overflow... abort'], bound)), 'just beyond the bound: %s "%s"', kind, message);
end

function same_result_for_any_outputs()
  % Coinciding initial centers make the first pass read the labels it is handed, so scratch labels must start
  % as output 3 does. Each call runs in a fresh Octave, whose random generator starts in its default state.
  [X, C0] = blobs();
  C0(:, 2) = C0(:, 1);
  results = in_fresh_octaves(struct('X', X, 'C0', C0), {'out = cell(1, 2); [out{:}] = vexo_kmeans_mex(X, C0);', ...
                             'out = cell(1, 3); [out{:}] = vexo_kmeans_mex(X, C0);'}, 'printf(''%.17g\n'', out{2}, out{1});');
  expect(strcmp(results{1}, results{2}), 'two and three outputs give different results');
end

function draws_only_to_reseed()
  % The generator is the host process's: a call from initial centers leaves it alone unless a cluster empties
  % and is re-seeded, which the random centers of the next call then show.
  [X, C0] = blobs();
  emptying = [X(:, 1), X(:, 1), X(:, 2)];       % coinciding centers: the second one's cluster empties
  next = 'out = cell(1, 2); [out{:}] = vexo_kmeans_mex(X, 4); printf(''%.17g\n'', out{2}, out{1});';
  results = in_fresh_octaves(struct('X', X, 'C0', C0, 'emptying', emptying), ...
                             {'', 'first = vexo_kmeans_mex(X, C0);', 'first = vexo_kmeans_mex(X, emptying);'}, next);
  expect(strcmp(results{1}, results{2}), 'a call from initial centers without empty clusters drew numbers');
  expect(~strcmp(results{1}, results{3}), 'a call that re-seeded a cluster drew nothing');
end

function results = in_fresh_octaves(data, calls, report)
  % Runs each of `calls`, then `report`, in an Octave of its own (its random generator in the default state),
  % with the fields of struct `data` as variables; returns what each printed.
  folder = tempname();
  mkdir(folder);
  cleanup = onCleanup(@() confirm_recursive_rmdir(false, 'local') || rmdir(folder, 's'));
  save('-binary', fullfile(folder, 'input.bin'), '-struct', 'data');
  octave = fullfile(OCTAVE_HOME(), 'bin', 'octave-cli');
  results = {};
  for c = 1:numel(calls)
    script = fullfile(folder, sprintf('call%d.m', c));
    f = fopen(script, 'w');
    fprintf(f, 'addpath(''%s''); load(''%s'');\n', fileparts(which('vexo_kmeans_mex')), fullfile(folder, 'input.bin'));
    fprintf(f, '%s\n%s\n', calls{c}, report);
    fclose(f);
    [status, text] = system(sprintf('"%s" -H -f "%s"', octave, script));
    expect(status == 0, '%s: status %d, %s', calls{c}, status, text);
    results{end + 1} = text;
  end
end
