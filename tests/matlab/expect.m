function expect(condition, varargin)
  % Fails the running case with the formatted message when condition is false.
  if ~condition
    error('vexo:test', varargin{:});
  end
end
