function cases = suite_assign_mex()
  % Cases of vexo_assign_mex: raised errors, and labels against an exhaustive search in Octave.
  fn = 'vexo_assign_mex';
  X = reshape(1:12, 3, 4);
  C = [1 4; 2 5; 3 6];
  too_large = @(where) ['^Coordinate beyond \+-\S+ in ' where ...
                        ': squared distances would overflow\.\.\. abort$'];
  with_nan = X;  with_nan(2, 3) = NaN;
  with_inf = X;  with_inf(3, 4) = Inf;
  x_matrix = 'input 1 (X) must be a real double matrix';
  % The points' coordinate limit in two dimensions; centers may lie 2^-30 of it beyond, where the means of
  % points at the limit can round.
  L = 0.5 * sqrt(realmax / 2) * (1 - 2^-20);
  c_matrix = 'input 2 (CX) must be a real double matrix';

  % {description, outputs requested, inputs, identifier and message raised}: every failure of this function is
  % raised.
  raised = {
    'no input',                    1, {},                     'vexo:inputCount',         'at least two input arguments expected.'
    'one input',                   1, {X},                    'vexo:inputCount',         'at least two input arguments expected.'
    'one input, no output',        0, {X},                    'vexo:inputCount',         'at least two input arguments expected.'
    'two outputs requested',       2, {X, C},                 'vexo:outputCount',        'at most one output argument expected.'
    'X single',                    1, {single(X), C},         'vexo:notRealDouble',      x_matrix
    'X complex',                   1, {complex(X, 1), C},     'vexo:notRealDouble',      x_matrix
    'X three-dimensional',         1, {ones(3, 2, 2), C},     'vexo:notRealDouble',      x_matrix
    'X int32',                     1, {int32(X), C},          'vexo:notRealDouble',      x_matrix
    'X char',                      1, {'abc', C},             'vexo:notRealDouble',      x_matrix
    'X cell',                      1, {{X}, C},               'vexo:notRealDouble',      x_matrix
    'X sparse',                    1, {sparse(X), C},         'vexo:sparse',             'input 1 (X) must be a full matrix, not sparse'
    'CX single',                   1, {X, single(C)},         'vexo:notRealDouble',      c_matrix
    'CX complex',                  1, {X, complex(C, 2)},     'vexo:notRealDouble',      c_matrix
    'CX three-dimensional',        1, {X, ones(3, 1, 2)},     'vexo:notRealDouble',      c_matrix
    'CX uint32',                   1, {X, uint32(C)},         'vexo:notRealDouble',      c_matrix
    'CX sparse',                   1, {X, sparse(C)},         'vexo:sparse',             'input 2 (CX) must be a full matrix, not sparse'
    'X beyond 32-bit counts',      1, {zeros(0, 2^32), zeros(0, 1)}, 'vexo:tooLarge',           'input 1 (X) has more than 4294967295 rows or columns'
    'CX beyond 32-bit counts',     1, {zeros(0, 1), zeros(0, 2^32)}, 'vexo:tooLarge',           'input 2 (CX) has more than 4294967295 columns'
    'center rows differ',          1, {X, ones(2, 2)},        'vexo:dimensionMismatch',  'Dimension mismatch in input arguments'
    'center rows differ, no points', 1, {zeros(3, 0), ones(2, 2)}, 'vexo:dimensionMismatch',  'Dimension mismatch in input arguments'
    'CX without columns',          1, {X, zeros(3, 0)},       'vexo:noClusters',         'input 2 (CX) must hold at least one center'
    'CX without columns, no points', 1, {zeros(3, 0), zeros(3, 0)}, 'vexo:noClusters',         'input 2 (CX) must hold at least one center'
    'NaN in X',                    1, {with_nan, C},          'vexo:notFinite',          'NaN or Inf in the input data detected... abort'
    'Inf in X',                    0, {with_inf, C},          'vexo:notFinite',          'NaN or Inf in the input data detected... abort'
    'large value in X',            1, {[X, [1e200; 0; 0]], C}, 'vexo:coordinateTooLarge', too_large('the input data')
    'NaN in CX',                   1, {X, [C, [0; NaN; 0]]},  'vexo:notFinite',          'NaN or Inf in the centers detected... abort'
    'Inf in CX',                   1, {X, [C, [0; 0; -Inf]]}, 'vexo:notFinite',          'NaN or Inf in the centers detected... abort'
    'large value in CX',           1, {X, [C, [0; -1e155; 0]]}, 'vexo:coordinateTooLarge', too_large('the centers')
    'X checked before CX',         1, {with_nan, [C, [0; NaN; 0]]}, 'vexo:notFinite',          'NaN or Inf in the input data detected... abort'
    'CX past the centers'' limit',  1, {[L -L; 0 L], [0; -L * (1 + 2^-29)]}, 'vexo:coordinateTooLarge', too_large('the centers')
  };
  cases = struct('name', {}, 'run', {});
  for r = 1:rows(raised)
    cases(end + 1) = struct('name', ['raised: ' raised{r, 1}], ...
                            'run', @() expect_raised(fn, raised{r, 2:5}));
  end

  % {description, X, CX}: labels must equal the exhaustive search, class uint32, nof_points x 1.
  randn('state', 3);
  ties = [0 0 2 -1; 0 0 0 0];
  labelled = {
    'random points and centers',         randn(5, 300),       randn(5, 7)
    'one center',                        randn(2, 20),        [0.5; -0.5]
    'tie goes to the lower column',      [0 0.5 2],           [3 -1 1]
    'ties in two dimensions',            ties,                [1 -1 0 1; 0 0 1 1]
    'duplicate centers',                 randn(3, 50),        repmat([0.1; 0.2; 0.3], 1, 4)
    'no points',                         zeros(4, 0),         ones(4, 2)
    'no coordinates',                    zeros(0, 3),         zeros(0, 2)
    'centers of wide range',             1e150 * randn(3, 40), 1e150 * randn(3, 5)
    'centers a hair past the points'' limit', [L -L L; -L L 0], [L -L; 0 0] * (1 + 2^-31)
  };
  for r = 1:rows(labelled)
    cases(end + 1) = struct('name', ['labels: ' labelled{r, 1}], ...
                            'run', @() labels_case(labelled{r, 2}, labelled{r, 3}));
  end
  cases(end + 1) = struct('name', 'labels: created also when no output is requested', 'run', @no_output_requested);
  cases(end + 1) = struct('name', 'labels: inputs after the second are ignored', 'run', @extra_inputs_ignored);
  randn('state', 22);
  many = randn(6, 20000);
  cases = [cases, thread_cases(fn, 1, {many, many(:, 1:45)}, '')];
end

function labels_case(X, C)
  [kind, printed, message, outs] = mex_call('vexo_assign_mex', 1, X, C);
  expect(strcmp(kind, 'returned'), '%s %s', kind, message);
  expect(isempty(printed), 'printed "%s"', printed);
  labels = outs{1};
  expect(isa(labels, 'uint32') && isreal(labels) && isequal(size(labels), [columns(X) 1]), ...
         'labels: %s %s', class(labels), mat2str(size(labels)));
  expect(isequal(double(labels'), reshape(nearest_oracle(X, C), 1, [])), ...
         'labels differ from the exhaustive search');
end

function no_output_requested()
  [kind, ~, message, outs] = mex_call('vexo_assign_mex', 0, [0 5], [1 4]);
  expect(strcmp(kind, 'returned'), '%s %s', kind, message);
  expect(isequal(outs{1}, uint32([1; 2])), 'ans is %s', mat2str(outs{1}));
end

function extra_inputs_ignored()
  [k1, ~, m1, two] = mex_call('vexo_assign_mex', 1, [0 5 2], [1 4]);
  [k2, ~, m2, more] = mex_call('vexo_assign_mex', 1, [0 5 2], [1 4], 'junk', {NaN}, []);
  expect(strcmp(k1, 'returned') && strcmp(k2, 'returned'), '%s %s / %s %s', k1, m1, k2, m2);
  expect(isequal(two, more), 'results differ');
end
