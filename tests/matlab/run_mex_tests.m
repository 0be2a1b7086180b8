% Runs one suite of MEX test cases: octave-cli -H -f run_mex_tests.m MEX_FOLDER SUITE
% A suite is a function returning a struct array of cases {name, run}; a case passes when run() returns.
% Prints every failure, then "N passed, M failed", and exits non-zero when a case failed, so CTest sees it.
args = argv();
if numel(args) ~= 2
  fprintf('usage: octave-cli -H -f run_mex_tests.m MEX_FOLDER SUITE\n');
  exit(2);
end
addpath(args{1});
addpath(fileparts(mfilename('fullpath')));
cases = feval(args{2});
failed = 0;
for c = cases
  try
    c.run();
    fprintf('ok    %s\n', c.name);
  catch failure
    failed = failed + 1;
    fprintf('FAIL  %s: %s\n', c.name, failure.message);
  end
end
fprintf('%d passed, %d failed\n', numel(cases) - failed, failed);
exit(failed > 0);
