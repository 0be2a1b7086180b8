function cases = thread_cases(fn, nout, args, printed)
  % The thread setting of gateway fn called as [o1..o_nout] = fn(args{:}), which prints `printed` first: every
  % output the same, bit for bit, for 1, 2, 3, 7, 16 and 64 threads and for the default; every unusable setting
  % raised as the call's error (vexo:threadSetting). args must be large enough for 64 threads to share the
  % points.
  unusable = {'', '0', '000', '-1', '+2', ' 2', '2 ', '2.5', '0x10', '1025', '99999999999999999999', 'two'};
  cases = struct('name', ['threads: the same bits for any thread count (' fn ')'], ...
                 'run', @() same_bits_for_every_count(fn, nout, args, printed));
  for v = 1:numel(unusable)
    value = unusable{v};
    message = sprintf('VEXO_THREADS="%s" is not a number of threads from 1 to 1024', value);
    raised = @() expect_raised(fn, nout, args, 'vexo:threadSetting', message, printed);
    cases(end + 1) = struct('name', sprintf('threads: VEXO_THREADS="%s" raised', value), ...
                            'run', @() with_threads(value, raised));
  end
end

function same_bits_for_every_count(fn, nout, args, expected_printed)
  reference = {};
  for value = {'1', '2', '3', '7', '16', '64', ''}
    if isempty(value{1})
      [kind, printed, message, outs] = mex_call(fn, nout, args{:});  % the default: the CPUs of the process
    else
      [kind, printed, message, outs] = with_threads(value{1}, @() mex_call(fn, nout, args{:}));
    end
    expect(strcmp(kind, 'returned') && strcmp(printed, expected_printed), 'VEXO_THREADS=%s: %s %s %s', value{1}, ...
           kind, message, printed);
    if isempty(reference)
      reference = outs;
    end
    for o = 1:nout
      same = strcmp(class(outs{o}), class(reference{o})) && isequal(size(outs{o}), size(reference{o})) && ...
             isequal(typecast(outs{o}(:), 'uint8'), typecast(reference{o}(:), 'uint8'));
      expect(same, 'VEXO_THREADS=%s: output %d differs from one thread', value{1}, o);
    end
  end
end
