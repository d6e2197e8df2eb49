import { describe, expect, it } from 'vitest';
import { sanitizePastedHtml } from './sanitize';

describe('sanitizePastedHtml', () => {
  it.each([
    ['attributes outside the row go; unknown wrappers unwrap', '<font color="red"><b onclick="x()">hi</b></font>', '<p><b>hi</b></p>'],
    ['script, style and template go with their text', '<div><x-wrap><script>window.bad=1</script>a</x-wrap><style>p{}</style><template><b>t</b></template></div>', '<div>a</div>'],
    ['text and a b element wrap into one paragraph', 'one <b>two</b>', '<p>one <b>two</b></p>'],
    ['only web, mail and own links keep their address', '<p><a href="javascript:alert(1)">j</a><a href="data:text/html,x">d</a><a href=" JaVa&#x09;script:x">t</a><a href="https://e.x/" title="t">w</a><a href="mailto:a@b">m</a><a href="velbrin://page/1">v</a><a href="file:///etc/passwd">f</a></p>',
      '<p><a>j</a><a>d</a><a>t</a><a href="https://e.x/" title="t">w</a><a href="mailto:a@b">m</a><a href="velbrin://page/1">v</a><a>f</a></p>'],
    ['remote pictures become their text', '<p>a<img src="http://127.0.0.1:9/x.png" alt="cat" onerror="bad()">b<img src=x onerror=bad()></p>', '<p>acatb</p>'],
    ['per-tag attributes stay', '<ul data-type="taskList" class="c"><li data-type="taskItem" data-checked="true" style="x">t</li></ul><table><tbody><tr><td colspan="2" data-type="no">c</td></tr></tbody></table>',
      '<ul data-type="taskList"><li data-type="taskItem" data-checked="true">t</li></ul><table><tbody><tr><td colspan="2">c</td></tr></tbody></table>'],
    ['svg and iframes leave nothing runnable', '<p>x</p><svg><script>bad()</script><a href="javascript:bad()">s</a></svg><iframe srcdoc="<script>bad()</script>"><iframe></iframe></iframe>', '<p>x</p>'],
    ['comments go', '<p>a<!-- secret -->b</p>', '<p>ab</p>'],
  ])('%s', (_name, html, want) => {
    expect(sanitizePastedHtml(html)).toBe(want);
  });

  it.each(['', '   ', '<script>x</script>', '<!-- c -->', '<style>a{}</style><p> </p>'])('answers null when nothing usable remains: %j', (html) => {
    expect(sanitizePastedHtml(html)).toBeNull();
  });
});
