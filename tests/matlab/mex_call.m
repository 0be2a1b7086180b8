function [kind, printed, message, outs, identifier] = mex_call(name, nout, varargin)
  % Calls MEX function `name` with nout outputs requested and the inputs varargin, and reports what it did:
  %   kind     'returned' (it gave back its outputs), 'refused' (it created none and raised nothing) or
  %            'raised' (it raised an error of its own);
  %   printed  everything it printed, byte for byte;
  %   message  the text of its error after the host's "<name>: " prefix ('' when it did not raise);
  %   outs     the outputs it gave back;
  %   identifier  the identifier of its error ('' when it did not raise).
  % An output that was requested but not created makes the host raise an error of its own ("... undefined"),
  % which is how a refusal shows when outputs are requested.
  outs = {};
  host_error = '';
  host_identifier = '';
  if nout == 0
    call = 'feval(name, varargin{:}); if exist(''ans'', ''var''), outs = {ans}; end';
  else
    list = strjoin(arrayfun(@(k) sprintf('o%d', k), 1:nout, 'UniformOutput', false), ', ');
    call = sprintf('[%s] = feval(name, varargin{:}); outs = {%s};', list, list);
  end
  printed = evalc(['try, ' call ' catch caught, host_error = caught.message; ' ...
                   'host_identifier = caught.identifier; end']);
  prefix = [name ': '];
  message = '';
  identifier = '';
  if strncmp(host_error, prefix, numel(prefix))
    kind = 'raised';
    message = host_error(numel(prefix) + 1:end);
    identifier = host_identifier;
  elseif isempty(outs) && (isempty(host_error) || ~isempty(strfind(host_error, 'undefined')))
    kind = 'refused';
  elseif isempty(host_error)
    kind = 'returned';
  else
    error('mex_call: %s failed in an unexpected way: %s', name, host_error);
  end
end
