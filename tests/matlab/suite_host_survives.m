function cases = suite_host_survives()
  % Run by host_survives.sh in an Octave limited to 1 GiB of address space. 40000 clusters need a 40000 x 40000
  % float matrix of half center distances (6.4 GB), which cannot be had: the core reports it through
  % kmeans_error, and the call must raise that message as an error of the host instead of ending the process.
  % Repeating the failing call shows that the unwinding releases every buffer on the way: the call's 32 MB
  % of labels (scratch or output) leaked 40 times would exhaust the address space long before the end.
  cases = struct('name', { ...
      'core allocation failure raised, one output, repeated', ...
      'core allocation failure raised, three outputs, repeated', ...
      'core allocation failure raised after random centers, repeated', ...
      'scratch labels that cannot be had are raised, not asserted', ...
      'the session goes on: a call after the failures succeeds'}, ...
    'run', {@() repeated_failure(1, 40), @() repeated_failure(3, 40), @random_centers_failure, @scratch_failure, ...
           @session_goes_on});
end

function repeated_failure(nout, times)
  rand('state', 5);
  X = rand(1, 8e6);
  CX = X(1:40000);
  for t = 1:times
    expect_raised('vexo_kmeans_mex', nout, {X, CX}, 'vexo:outOfMemory', ...
                  'Failed to allocate mem for cluster-cluster distance');
  end
end

function random_centers_failure()
  rand('state', 6);
  X = rand(1, 2e6);
  for t = 1:5
    expect_raised('vexo_kmeans_mex', 1, {X, 40000}, 'vexo:outOfMemory', ...
                  'Failed to allocate mem for cluster-cluster distance');
  end
end

function scratch_failure()
  % X takes nearly all the address space left, so the half as large scratch labels cannot be had.
  status = fileread('/proc/self/status');
  used_kb = sscanf(status(strfind(status, 'VmSize:'):end), 'VmSize: %d');
  free_bytes = (str2double(getenv('VEXO_VM_LIMIT_KB')) - used_kb) * 1024;
  X = zeros(1, floor((free_bytes - 48e6) / 8));
  expect(numel(X) * 4 > 48e6, 'too little address space left to try (%d points)', numel(X));
  expect_raised('vexo_kmeans_mex', 1, {X, 2}, 'vexo:outOfMemory', 'Failed to allocate mem for assignment');
end

function session_goes_on()
  X = [0 1 10 11];
  [kind, ~, message, outs] = mex_call('vexo_kmeans_mex', 3, X, [0 10]);
  expect(strcmp(kind, 'returned'), '%s %s', kind, message);
  expect(isequal(outs{1}, [0.5 10.5]) && isequal(outs{3}, uint32([1; 1; 2; 2])), 'wrong result after the failures');
end
