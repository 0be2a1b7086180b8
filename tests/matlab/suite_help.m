function cases = suite_help()
  % Cases of the help files beside the MEX files: `help` shows their usage and examples, while a call still
  % runs the MEX function (which takes precedence over the .m file of the same name).
  % {function, usage lines its help must show}
  documented = {
    'vexo_kmeans_mex', {'C = vexo_kmeans_mex(X, k)', 'C = vexo_kmeans_mex(X, CX)', ...
                        '[C, sse, labels] = vexo_kmeans_mex(X, k_or_CX, maxiter, restarts)'}
    'vexo_assign_mex', {'labels = vexo_assign_mex(X, CX)'}
  };
  cases = struct('name', {}, 'run', {});
  for r = 1:rows(documented)
    name = documented{r, 1};
    cases(end + 1) = struct('name', ['help ' name ': usage, inputs, outputs, examples, errors'], ...
                            'run', @() help_case(name, documented{r, 2}));
    cases(end + 1) = struct('name', [name ' resolves to the MEX file'], 'run', @() resolves_to_mex(name));
  end
  cases(end + 1) = struct('name', 'calls run the MEX functions', 'run', @calls_run_mex);
  cases(end + 1) = struct('name', 'the examples of vexo_kmeans_mex run', 'run', @kmeans_examples);
  cases(end + 1) = struct('name', 'the examples of vexo_assign_mex run and give what they say', ...
                          'run', @assign_examples);
  cases(end + 1) = struct('name', 'docs/octave.md builds for MATLAB from every source of the core', ...
                          'run', @readme_lists_core_sources);
end

function readme_lists_core_sources()
  % The mex command of docs/octave.md links the core from a list of files; one left out leaves the module with an
  % undefined symbol. The list must be the core's own (core/CMakeLists.txt, the product search apart).
  top = fullfile(fileparts(mfilename('fullpath')), '..', '..');
  readme = fileread(fullfile(top, 'docs', 'octave.md'));
  block = regexp(readme, 'core = \[(.*?)\];', 'tokens', 'once');
  expect(~isempty(block), 'no "core = [...];" list in docs/octave.md');
  listed = sort(regexp(block{1}, '(?<=core/)[\w/]+\.cpp', 'match'));
  cmake = regexprep(fileread(fullfile(top, 'core', 'CMakeLists.txt')), '#[^\n]*', '');
  sources = regexp(cmake, 'set\(sources(.*?)\)', 'tokens', 'once');
  expect(~isempty(sources), 'no set(sources ...) in core/CMakeLists.txt');
  wanted = sort(regexp(sources{1}, '[\w/]+\.cpp', 'match'));
  expect(isequal(listed, wanted), 'docs/octave.md lists %s, the core has %s', strjoin(listed, ' '), strjoin(wanted, ' '));
  % Every folder of the core is an include folder: a header the command cannot find stops the build.
  line = regexp(readme, 'includes = ''([^'']*)''', 'tokens', 'once');
  expect(~isempty(line), 'no "includes = ''...''" line in docs/octave.md');
  listed = sort(regexp(line{1}, '(?<=-Icore/)\w+', 'match'));
  folders = regexp(cmake, 'set\(folders(.*?)\)', 'tokens', 'once');
  expect(~isempty(folders), 'no set(folders ...) in core/CMakeLists.txt');
  wanted = sort(regexp(folders{1}, '\w+', 'match'));
  expect(isequal(listed, wanted), 'docs/octave.md includes %s, the core has %s', strjoin(listed, ' '), strjoin(wanted, ' '));
end

function help_case(name, usage)
  text = evalc(['help ' name]);
  expect(isempty(strfind(text, 'not documented')), 'help says: %s', text);
  lines = strtrim(strsplit(text, "\n"));
  first = lines(~cellfun(@isempty, lines));
  expect(strncmp(first{2}, name, numel(name)), 'summary line "%s" does not begin with the name', first{2});
  for u = 1:numel(usage)
    expect(any(strcmp(lines, usage{u})), 'no usage line "%s" in:\n%s', usage{u}, text);
  end
  for heading = {'Usage', 'Inputs', 'Examples', 'Errors', 'See also'}
    expect(any(strncmp(lines, heading{1}, numel(heading{1}))), 'no section "%s"', heading{1});
  end
  % Every error identifier the gateway's source raises, and those of the support both gateways share.
  top = fullfile(fileparts(mfilename('fullpath')), '..', '..');
  raised = [regexp(fileread(fullfile(top, 'matlab', [name '.cpp'])), '"(vexo:\w+)"', 'tokens'), ...
            {{'vexo:threadSetting'}, {'vexo:coordinateTooLarge'}}];
  for r = 1:numel(raised)
    expect(~isempty(strfind(text, raised{r}{1})), 'the help lists no %s', raised{r}{1});
  end
end

function resolves_to_mex(name)
  where = which(name);
  [~, ~, extension] = fileparts(where);
  expect(strcmp(extension, '.mex'), '%s resolves to %s', name, where);
  expect(exist(fullfile(fileparts(where), [name '.m']), 'file') == 2, 'no %s.m beside %s', name, where);
end

function calls_run_mex()
  % A comment-only .m file called with inputs would fail ("called with too many inputs").
  labels = vexo_assign_mex([0 5 2], [1 4]);
  expect(isequal(labels, uint32([1; 2; 1])), 'vexo_assign_mex gave %s', mat2str(labels));
  [C, sse] = vexo_kmeans_mex([0 1 10 11], [0 11]);
  expect(isequal(C, [0.5 10.5]) && sse == 1, 'vexo_kmeans_mex gave C = %s, sse = %g', mat2str(C), sse);
end

function kmeans_examples()
  vars = run_examples('vexo_kmeans_mex', {'C', 'sse', 'labels', 'C2', 'same'});
  expect(isequal(size(vars.C), [2 2]) && isequal(size(vars.C2), [2 2]), 'centers of %s and %s', ...
         mat2str(size(vars.C)), mat2str(size(vars.C2)));
  expect(isa(vars.labels, 'uint32') && numel(vars.labels) == 200, 'labels %s', class(vars.labels));
  expect(vars.same, 'the example says same is true');
end

function assign_examples()
  vars = run_examples('vexo_assign_mex', {'labels', 'same'});
  expect(isequal(vars.labels, uint32([1; 2; 1])), 'labels = %s, the example says [1; 2; 1]', mat2str(vars.labels));
  expect(vars.same, 'the example says same is true');
end

function vars = run_examples(name, wanted)
  % Evaluates the indented lines of the help's "Examples" section (up to the next heading, which is not
  % indented; the host may drop the empty comment lines between sections) and returns the variables named
  % in wanted.
  text = evalc(['help ' name]);
  lines = strsplit(text, "\n");
  start = find(strcmp(strtrim(lines), 'Examples'), 1);
  expect(~isempty(start), 'no Examples section');
  code = {};
  for l = start + 1:numel(lines)
    if ~strncmp(lines{l}, '   ', 3)
      break;
    end
    code{end + 1} = lines{l};
  end
  expect(~isempty(code), 'the Examples section is empty');
  evalc(strjoin(code, "\n"));
  vars = struct();
  for w = wanted
    expect(exist(w{1}, 'var') == 1, 'the examples define no %s', w{1});
    vars.(w{1}) = eval(w{1});
  end
end
