function expect_refused(name, nout, args, printed)
  % The call must print exactly `printed`, create no output and raise nothing.
  [kind, got, message] = mex_call(name, nout, args{:});
  expect(strcmp(kind, 'refused'), 'expected a refusal printing "%s", got %s ("%s", printed "%s")', ...
         printed, kind, message, got);
  expect(strcmp(got, printed), 'printed "%s", expected "%s"', got, printed);
end
