function expect_raised(name, nout, args, identifier, message, printed)
  % The call must raise exactly `message` (after the "<name>: " prefix), or a text matching it when it is a
  % regular expression starting with '^', with the error identifier `identifier`, having printed `printed`
  % ('' if absent).
  if nargin < 6
    printed = '';
  end
  [kind, got_printed, got, ~, got_identifier] = mex_call(name, nout, args{:});
  expect(strcmp(kind, 'raised'), 'expected the error "%s", got %s (printed "%s")', message, kind, got_printed);
  if message(1) == '^'
    matches = ~isempty(regexp(got, message, 'once'));
  else
    matches = strcmp(got, message);
  end
  expect(matches, 'raised "%s", expected "%s"', got, message);
  expect(strcmp(got_identifier, identifier), 'raised "%s" with the identifier "%s", expected "%s"', got, ...
         got_identifier, identifier);
  expect(strcmp(got_printed, printed), 'printed "%s", expected "%s"', got_printed, printed);
end
